// The session-state reader must never crash; an accepted snapshot writes and reads back equal.
#include "quirn/state/state.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto snap = quirn::json::read<quirn::state::SessionSnapshot>(text);
    if (!snap) return 0;
    auto again = quirn::json::read<quirn::state::SessionSnapshot>(quirn::json::write(*snap));
    if (!again || !(*again == *snap)) std::abort();
    return 0;
}
