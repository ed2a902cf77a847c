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

// Renames `from` to `to` (a file or an empty folder at `to` is replaced); fails with the system's message.
Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

enum class Exchange {
    Swapped,       // each path now names what the other named
    NotSupported,  // the system or the file system has no such step; nothing changed
};

// Swaps two existing paths in one step, so that both exist at every moment (renameat2 with RENAME_EXCHANGE here,
// renamex_np with RENAME_SWAP on macOS). Fails with the system's message; nothing changed then either.
Result<Exchange> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// The temporary folder: TMPDIR when it is set and not empty, else the per-user temporary folder that the
// system reports (none on Linux), else "/tmp". Read anew at every call.
std::filesystem::path temp_directory();

}  // namespace quirn::platform
