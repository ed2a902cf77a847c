// The system's privacy checks: screen-capture access and accessibility trust.
//
// On Linux this is a stand-in that answers from the state file of standin.hpp; its prompts show
// nothing and answer with the current state.
#pragma once

#include "quirn/base/error.hpp"

namespace quirn::platform {

// Whether screen capture is allowed; shows nothing.
bool preflight_screen_capture_access();

// Asks for screen-capture access (the system may show its prompt); whether it is allowed now.
bool request_screen_capture_access();

// Whether this process is a trusted accessibility client; shows nothing.
bool is_process_trusted();

// Whether this process is trusted, asking the system to prompt the user when it is not. An error
// when the prompt option could not be prepared; nothing was asked then.
Result<bool> is_process_trusted_with_prompt();

}  // namespace quirn::platform
