// Whole-file reading and writing through the system calls, with the system's messages as errors
// (the standard streams throw on some read errors and hide the reason of others).
#pragma once

#include "quirn/base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quirn::platform {

// The file's bytes.
Result<std::string> read_file(const std::filesystem::path& path);

enum class Flush { No, ToDisk };

// Creates or truncates the file (mode 0666 before the process's file-creation mask) and writes
// `content`; with Flush::ToDisk the data has reached the disk when this returns.
Result<void> write_file(const std::filesystem::path& path, std::string_view content, Flush flush = Flush::No);

}  // namespace quirn::platform
