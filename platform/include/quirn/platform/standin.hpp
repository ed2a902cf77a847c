// State of the Linux stand-ins for the macOS display and privacy services.
//
// The environment variable QUIRN_MACOS_STANDIN names a JSON file that is read anew on every
// query, so its content may change while the program runs. Every key is optional:
//
//   {
//     "displays": [{"id": 1, "x": 0, "y": 0, "width": 1920, "height": 1080}],
//     "main_display": 1,
//     "display_query_fails": false,
//     "screen_recording": true,
//     "accessibility": true,
//     "accessibility_prompt_unavailable": false
//   }
//
// "displays" lists the active displays in the order the system reports them (x and y default to
// 0); "main_display" defaults to the first listed display. Without the variable (or with it empty)
// the values shown above apply. A file that cannot be read or parsed makes the display query fail
// and both permissions read as not granted, with a warning in the diagnostic log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quirn::platform::standin {

inline constexpr const char* kStateVariable = "QUIRN_MACOS_STANDIN";

struct Display {
    std::uint32_t id = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct State {
    std::vector<Display> displays{Display{1, 0, 0, 1920, 1080}};
    std::uint32_t main_display = 1;
    bool display_query_fails = false;
    bool screen_recording = true;
    bool accessibility = true;
    bool accessibility_prompt_unavailable = false;
};

// The current state; nullopt when the named file cannot be read or parsed.
std::optional<State> load_state();

}  // namespace quirn::platform::standin
