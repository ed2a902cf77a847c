// The stream-head readers must never crash; accepted heads write and read back the same.
#include "quirn/proto/heads.hpp"

#include <cstdlib>

namespace {
template <class T>
void check(std::string_view text) {
    auto head = quirn::json::read<T>(text);
    if (!head) return;
    const std::string once = quirn::json::write(*head);
    auto again = quirn::json::read<T>(once);
    if (!again || quirn::json::write(*again) != once) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check<quirn::proto::HttpRequestHead>(text);
    check<quirn::proto::WsOpenHead>(text);
    check<quirn::proto::WsClosePayload>(text);
    return 0;
}
