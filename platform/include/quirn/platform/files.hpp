// Whole-file reading and writing, and the owner's folders, through the system calls, with the system's messages as
// errors (the standard streams throw on some read errors and hide the reason of others).
#pragma once

#include "quirn/base/error.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::platform {

// The file's bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// The file's bytes, or nullopt when it holds more than `max_bytes`; never reads or keeps more than max_bytes + 1
// bytes, so a huge file costs no memory.
Result<std::optional<std::string>> read_file_within(const std::filesystem::path& path, std::size_t max_bytes);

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

// Which step of replace_file failed, the temporary file's name (removed again) and the system's error.
struct ReplaceFailure {
    enum class Step { Write, Rename };
    Step step = Step::Write;
    std::filesystem::path temporary;
    Error cause;
};

// Replaces `path` whole with `content`, so a reader sees the old or the new file, never a part of one. The content
// goes to a new file "<file name>.tmp.XXXXXX" beside it (six random letters and digits), created exclusively with
// mode 0600 whatever the file-creation mask, so neither a link planted there nor another saver's file is ever
// opened; with Flush::ToDisk it is flushed before it is renamed over `path`. Any number of threads and processes
// may replace the same file at once. On failure the temporary file is removed. The file is closed after the rename: a
// close that fails there is a failed write (Step::Write), although `path` already names the new file.
// Before that it removes what earlier saves left behind: the fixed "<file name>.tmp" of older versions, and
// "<file name>.tmp.XXXXXX" files that no save holds any more (a save holds its file locked until it is renamed).
boost::system::result<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view content,
                                                         Flush flush = Flush::No);

// Makes `folder` and the missing folders above it, each one mode 0700 whatever the file-creation mask (a plain
// create under a mask without the owner's write right would leave it closed to the owner: 0500). No folder appears
// at its name with another mode, so threads and processes that make the same folders at once each find the other's
// open: a folder is made under a fresh name ".tmp.XXXXXX" beside it (six random letters and digits; not derived from
// its own name, so a name as long as the file system allows works as with a plain create), given mode 0700 and
// renamed into place unless the name exists by then (renameat2 with RENAME_NOREPLACE here, renamex_np with
// RENAME_EXCL on macOS); if it does, the temporary folder is removed again and what stands there is taken as it is
// when it is a folder. A process killed between the two steps leaves its temporary folder behind, empty. On a file
// system without that rename the folder is made in place and widened to 0700 right after. Folders that exist (a
// link to a folder counts as one) keep their modes. Fails with the system's message, "File exists" when something
// else than a folder stands at a name.
Result<void> create_owner_folders(const std::filesystem::path& folder);

// The temporary folder: TMPDIR when it is set and not empty, else the per-user temporary folder that the
// system reports (none on Linux), else "/tmp". Read anew at every call.
std::filesystem::path temp_directory();

}  // namespace quirn::platform
