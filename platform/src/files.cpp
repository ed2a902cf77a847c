#include "quirn/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// An old kernel, or a file system without the exchange.
bool exchange_unsupported(int err) {
    if (err == ENOSYS || err == EINVAL || err == ENOTSUP) return true;
#if EOPNOTSUPP != ENOTSUP
    if (err == EOPNOTSUPP) return true;
#endif
    return false;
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
    if (exchange_unsupported(err)) return Exchange::NotSupported;
    return system_error(err);
}

std::filesystem::path temp_directory() {
    // An empty value would make every path below it relative to the working folder.
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return std::filesystem::path(dir);
    return std::filesystem::path("/tmp");
}

}  // namespace quirn::platform
