// The process's limit of open files (RLIMIT_NOFILE). Every relay stream, engine connection and child pipe takes
// descriptors, and the usual soft limit (256 on macOS, 1024 here) is far below what the system lets a process have,
// so the application raises it to the hard limit at start.
#pragma once

#include "quirn/base/error.hpp"

#include <cstdint>
#include <limits>

namespace quirn::platform {

// No limit.
inline constexpr std::uint64_t kUnlimitedFiles = std::numeric_limits<std::uint64_t>::max();

struct OpenFileLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// The soft limit to ask for: the hard limit, at most `system_max` (the system refuses an unlimited soft limit for open
// files; an unlimited hard limit is common on macOS), never below the current soft limit.
std::uint64_t open_file_target(OpenFileLimit current, std::uint64_t system_max);

// The most open files the system lets one process have.
std::uint64_t open_file_system_max();

struct OpenFileRaise {
    OpenFileLimit before;
    OpenFileLimit after;
};

// The current limits.
Result<OpenFileLimit> open_file_limit();

// Raises the soft limit to open_file_target; fails with the system's message.
Result<OpenFileRaise> raise_open_file_limit();

// The start-up's call: raises the limit and logs the values; a failure is only logged.
void raise_open_file_limit_at_start();

}  // namespace quirn::platform
