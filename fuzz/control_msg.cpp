// The control-message reader must never crash; whatever it accepts writes and reads back the same.
#include "quirn/proto/control.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = quirn::proto::ControlMsg::deserialize(text);
    if (!msg) return 0;
    const std::string once = quirn::json::write(*msg);
    auto again = quirn::proto::ControlMsg::deserialize(once);
    if (!again || quirn::json::write(*again) != once) std::abort();
    (void)msg->fmt();
    return 0;
}
