// Linux stand-in for the CoreGraphics display queries.
#include "quirn/platform/displays.hpp"

#include "quirn/platform/standin.hpp"

#include <algorithm>

namespace quirn::platform {

Result<std::vector<std::uint32_t>> active_display_list(std::uint32_t capacity) {
    const auto state = standin::load_state();
    if (!state || state->display_query_fails) return Error("display query failed");
    std::vector<std::uint32_t> ids;
    for (const auto& d : state->displays) {
        if (ids.size() >= capacity) break;
        ids.push_back(d.id);
    }
    return ids;
}

std::uint32_t main_display_id() {
    const auto state = standin::load_state();
    return state ? state->main_display : 0;
}

// An unreadable state and an unknown id both give default-constructed bounds rather than an error.
DisplayBounds display_bounds(std::uint32_t display) {
    const auto state = standin::load_state();
    if (!state) return {};
    const auto it = std::find_if(state->displays.begin(), state->displays.end(),
                                 [&](const standin::Display& d) { return d.id == display; });
    if (it == state->displays.end()) return {};
    return DisplayBounds{it->x, it->y, it->width, it->height};
}

bool display_is_main(std::uint32_t display) {
    const auto state = standin::load_state();
    // Display 0 never counts as main, so an unreadable state, for which main_display_id reports 0,
    // cannot match it.
    return state && display != 0 && state->main_display == display;
}

}  // namespace quirn::platform
