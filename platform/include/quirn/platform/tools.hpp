// Where the system tools that the client runs are found.
//
// On macOS these are the system's own, always by their absolute paths and never through PATH
// (/usr/sbin/ioreg, /usr/bin/sw_vers, /bin/hostname, /usr/bin/open, /usr/bin/ditto, /usr/bin/hdiutil,
// /usr/bin/xattr). On Linux, all but
// hostname are stand-ins that answer as the macOS tools would (ioreg-standin, sw_vers-standin,
// open-standin, ditto-standin, hdiutil-standin, xattr-standin), looked for beside the running
// executable and then in the build folder that made them; hostname is the system's own.
#pragma once

#include <optional>
#include <string>

namespace quirn::platform {

enum class Tool { Ioreg, SwVers, Hostname, Open, Ditto, Hdiutil, Xattr };

// The program to start for a tool: an absolute path, or a bare name looked up on PATH.
std::string tool_program(Tool tool);

// Replaces the program of a tool for the rest of this process (tests start fixture tools this
// way); nullopt restores the default.
void set_tool_program(Tool tool, std::optional<std::string> program);

}  // namespace quirn::platform
