// Linux stand-in for the screen-capture and accessibility checks.
#include "quirn/platform/privacy.hpp"

#include "quirn/platform/standin.hpp"

namespace quirn::platform {

bool preflight_screen_capture_access() {
    const auto state = standin::load_state();
    return state && state->screen_recording;
}

// No prompt is shown here, so requesting access answers the same as the preflight, from the
// current state file.
bool request_screen_capture_access() { return preflight_screen_capture_access(); }

bool is_process_trusted() {
    const auto state = standin::load_state();
    return state && state->accessibility;
}

Result<bool> is_process_trusted_with_prompt() {
    const auto state = standin::load_state();
    // Only the prompt flag becomes an error; otherwise an unreadable state reads as not trusted,
    // as in is_process_trusted.
    if (state && state->accessibility_prompt_unavailable) return Error("cannot prepare accessibility prompt options");
    return state && state->accessibility;
}

}  // namespace quirn::platform
