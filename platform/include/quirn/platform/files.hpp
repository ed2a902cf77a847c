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

// Who may read the written file. Access::OwnerOnly gives mode 0600 whatever the file-creation mask,
// also to a file that existed with a wider mode, before any byte is written.
enum class Access { Default, OwnerOnly };

// Creates or truncates the file (with Access::Default mode 0666 before the process's file-creation
// mask) and writes `content`; with Flush::ToDisk the data has reached the disk when this returns.
Result<void> write_file(const std::filesystem::path& path, std::string_view content, Flush flush = Flush::No,
                        Access access = Access::Default);

// The temporary folder: TMPDIR when it is set and not empty, else the per-user temporary folder that the
// system reports (none on Linux), else "/tmp". Read anew at every call.
std::filesystem::path temp_directory();

}  // namespace quirn::platform
