// The running program's own executable, as the operating system reports it.
#pragma once

#include "quirn/base/error.hpp"

#include <filesystem>

namespace quirn::platform {

// The absolute path of the running executable (on Linux the target of /proc/self/exe); fails with the system's
// message when it cannot be had.
Result<std::filesystem::path> executable_path();

}  // namespace quirn::platform
