// The path of the running executable, as the system reports it (/proc/self/exe here; the loader's
// answer on macOS).
#pragma once

#include "quirn/base/error.hpp"

#include <filesystem>
#include <optional>

namespace quirn::platform {

// Fails with the system's message when the path cannot be obtained.
Result<std::filesystem::path> executable_path();

// Replaces the answer for the rest of this process (tests place the program inside a bundle this
// way); an empty path makes executable_path fail; nullopt restores the system's answer.
void set_executable_path(std::optional<std::filesystem::path> path);

}  // namespace quirn::platform
