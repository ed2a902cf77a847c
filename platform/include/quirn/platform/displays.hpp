// The system's display configuration, as CoreGraphics reports it: display identifiers, the main
// display and each display's bounds in the global display space (points, main display at 0,0).
//
// On Linux this is a stand-in that answers from the state file of standin.hpp.
#pragma once

#include "quirn/base/error.hpp"

#include <cstdint>
#include <vector>

namespace quirn::platform {

struct DisplayBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// The active displays in the system's order, at most `capacity`; an error when the query fails.
Result<std::vector<std::uint32_t>> active_display_list(std::uint32_t capacity);

// The main display; 0 when there is none.
std::uint32_t main_display_id();

// The display's bounds; all zero for an unknown display.
DisplayBounds display_bounds(std::uint32_t display);

bool display_is_main(std::uint32_t display);

}  // namespace quirn::platform
