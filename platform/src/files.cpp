#include "quirn/platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <system_error>

namespace quirn::platform {

namespace {

Error system_error(int err) { return Error(std::system_category().message(err)); }

// Closes the descriptor; the first error wins.
Result<void> close_checked(int fd, int earlier_errno) {
    const int rc = ::close(fd);
    if (earlier_errno != 0) return system_error(earlier_errno);
    if (rc != 0) return system_error(errno);
    return ok();
}

// An old kernel, or a file system without the exchange or the exclusive rename.
bool flagged_rename_unsupported(int err) {
    if (err == ENOSYS || err == EINVAL || err == ENOTSUP) return true;
#if EOPNOTSUPP != ENOTSUP
    if (err == EOPNOTSUPP) return true;
#endif
    return false;
}

// Reads until the end of the file, or until `content` holds more than `max_bytes`.
Result<void> read_into(int fd, std::string& content, std::size_t max_bytes) {
    char buffer[16384];
    while (content.size() <= max_bytes) {
        const std::size_t room = std::min(sizeof buffer, max_bytes + 1 - content.size());
        const ssize_t n = ::read(fd, buffer, room);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return ok();
}

namespace fs = std::filesystem;

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kRandomLength = 6;
constexpr std::string_view kNameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Fresh names tried before giving up (each try fails only when the name exists or a cleaner took the file).
constexpr int kCreateAttempts = 100;

bool is_name_character(char c) { return kNameCharacters.find(c) != std::string_view::npos; }

// "<file>.tmp" (older versions wrote only that name) or "<file>.tmp.XXXXXX".
bool is_temporary_of(std::string_view entry, std::string_view file) {
    if (!entry.starts_with(file)) return false;
    entry.remove_prefix(file.size());
    if (!entry.starts_with(kTemporarySuffix)) return false;
    entry.remove_prefix(kTemporarySuffix.size());
    if (entry.empty()) return true;
    if (entry.size() != 1 + kRandomLength || entry.front() != '.') return false;
    entry.remove_prefix(1);
    return std::all_of(entry.begin(), entry.end(), is_name_character);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` still names the open file.
bool still_named(int fd, const fs::path& name) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 && same_file(opened, named);
}

// Removes one temporary file that no save holds. A save holds its file under an exclusive lock from the moment
// it has made sure the name is still its own until after the rename (see create_temporary), so a file that can
// be locked here is either left over by a save that ended without renaming it (crashed, killed, failed) or
// already renamed, and then the name no longer leads to it. A file that was just created and is not locked yet
// may be taken here too; its saver notices that and starts again under a new name. The fixed name of older
// versions was never locked: a save of such a version running at this moment can lose its file (two of them
// could already spoil each other's). A link of that name is removed itself; what it points to is left alone.
// On a file system without locks nothing but links is removed, so no running save is ever disturbed.
void remove_if_left_over(const fs::path& candidate) {
    struct stat named {};
    if (::lstat(candidate.c_str(), &named) != 0) return;
    if (S_ISLNK(named.st_mode)) {
        ::unlink(candidate.c_str());
        return;
    }
    if (!S_ISREG(named.st_mode)) return;
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, candidate)) ::unlink(candidate.c_str());
    ::close(fd);
}

void remove_left_over_temporaries(const fs::path& path) {
    const std::string file = path.filename().string();
    std::error_code ec;
    fs::directory_iterator entries(path.parent_path(), ec);
    if (ec) return;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) return;
        if (is_temporary_of(entries->path().filename().string(), file)) remove_if_left_over(entries->path());
    }
}

std::string random_name_part() {
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, kNameCharacters.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < kRandomLength; ++i) out += kNameCharacters[pick(source)];
    return out;
}

struct Temporary {
    int fd = -1;
    fs::path name;
};

// A new, locked file of mode 0600 under a fresh name beside `path`. O_EXCL fails on any existing name, a link
// included, so nothing that someone else placed there is opened. On failure `name` is the last name tried.
Result<void> create_temporary(const fs::path& path, Temporary& out) {
    int err = 0;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        out.name = path;
        out.name += std::string(kTemporarySuffix) + "." + random_name_part();
        const int fd = ::open(out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            err = errno;
            if (err == EEXIST || err == EINTR) continue;
            return system_error(err);
        }
        // Without lock support the save goes on unlocked; cleaners then leave its file alone (they remove only
        // files they could lock).
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (!still_named(fd, out.name)) {
            // Another save's clean-up removed it before the lock was taken.
            ::close(fd);
            err = EEXIST;
            continue;
        }
        // The creation mode passed through the file-creation mask.
        if (::fchmod(fd, 0600) != 0) {
            err = errno;
            ::unlink(out.name.c_str());
            ::close(fd);
            return system_error(err);
        }
        out.fd = fd;
        return ok();
    }
    return system_error(err);
}

// Renames `from` to `to` unless `to` exists (then EEXIST); -1 with errno set on failure.
int rename_exclusive(const fs::path& from, const fs::path& to) {
#if defined(__APPLE__)
    return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last step of create_owner_folders, on a file system without the exclusive rename: made in place, so another
// thread or process may find the folder for a moment with the mode the mask left.
Result<void> create_owner_folder_in_place(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) {
        if (::chmod(folder.c_str(), 0700) != 0) return system_error(errno);
        return ok();
    }
    const int err = errno;
    if (err == EEXIST && is_folder(folder)) return ok();
    return system_error(err);
}

// The temporary folder's name does not grow with the folder's, so a folder whose name is as long as the file system
// allows is made too.
constexpr std::string_view kTemporaryFolderPrefix = ".tmp.";

// Makes `folder`, whose parent exists, as described at create_owner_folders.
Result<void> create_owner_folder(const fs::path& folder) {
    int err = 0;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const fs::path temporary = folder.parent_path() / (std::string(kTemporaryFolderPrefix) + random_name_part());
        if (::mkdir(temporary.c_str(), 0700) != 0) {
            err = errno;
            if (err == EEXIST || err == EINTR) continue;
            return system_error(err);
        }
        // The creation mode passed through the file-creation mask.
        if (::chmod(temporary.c_str(), 0700) != 0) {
            err = errno;
            ::rmdir(temporary.c_str());
            return system_error(err);
        }
        if (rename_exclusive(temporary, folder) == 0) return ok();
        err = errno;
        ::rmdir(temporary.c_str());
        if (err == EEXIST) return is_folder(folder) ? ok() : system_error(EEXIST);
        if (flagged_rename_unsupported(err)) return create_owner_folder_in_place(folder);
        return system_error(err);
    }
    return system_error(err);
}

Result<void> write_all(int fd, std::string_view content, Flush flush) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (flush == Flush::ToDisk && ::fsync(fd) != 0) return system_error(errno);
    return ok();
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return system_error(err);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Result<std::string>(boost::system::in_place_value, std::move(content));
}

Result<void> write_file(const std::filesystem::path& path, std::string_view content, Flush flush, Access access) {
    const bool owner_only = access == Access::OwnerOnly;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) return system_error(errno);
    // The creation mode does not apply to a file that already existed.
    if (owner_only && ::fchmod(fd, 0600) != 0) return close_checked(fd, errno);
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return close_checked(fd, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (flush == Flush::ToDisk && ::fsync(fd) != 0) return close_checked(fd, errno);
    return close_checked(fd, 0);
}

Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return system_error(errno);
    return ok();
}

Result<Exchange> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(__APPLE__)
    const int rc = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
    const int rc = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
    if (rc == 0) return Exchange::Swapped;
    const int err = errno;
    if (flagged_rename_unsupported(err)) return Exchange::NotSupported;
    return system_error(err);
}

Result<std::optional<std::string>> read_file_within(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    struct stat st {};
    std::optional<std::string> content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return content;
    }
    content.emplace();
    // The file may grow while it is read, and some files report no size.
    auto read = read_into(fd, *content, max_bytes);
    ::close(fd);
    if (!read) return std::move(read).error();
    if (content->size() > max_bytes) content.reset();
    return content;
}

boost::system::result<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view content,
                                                         Flush flush) {
    remove_left_over_temporaries(path);
    Temporary temporary;
    if (auto created = create_temporary(path, temporary); !created)
        return ReplaceFailure{ReplaceFailure::Step::Write, temporary.name, std::move(created).error()};
    auto fail = [&temporary](ReplaceFailure::Step step, Error cause) {
        ::unlink(temporary.name.c_str());
        ::close(temporary.fd);
        return ReplaceFailure{step, temporary.name, std::move(cause)};
    };
    if (auto written = write_all(temporary.fd, content, flush); !written)
        return fail(ReplaceFailure::Step::Write, std::move(written).error());
    // Renamed while still locked, so no clean-up of another save takes it first. The descriptor is closed after
    // the rename, and a close that fails is a failed write (some file systems report a lost write only there);
    // the temporary name is gone by then, so there is nothing left to remove.
    if (::rename(temporary.name.c_str(), path.c_str()) != 0)
        return fail(ReplaceFailure::Step::Rename, system_error(errno));
    if (::close(temporary.fd) != 0)
        return ReplaceFailure{ReplaceFailure::Step::Write, temporary.name, system_error(errno)};
    return {};
}

Result<void> create_owner_folders(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ok() : system_error(EEXIST);
    if (errno != ENOENT) return system_error(errno);
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) QUIRN_CHECK(create_owner_folders(parent));
    return create_owner_folder(folder);
}

std::filesystem::path temp_directory() {
    // An empty value would make every path below it relative to the working folder.
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return std::filesystem::path(dir);
    return std::filesystem::path("/tmp");
}

}  // namespace quirn::platform
