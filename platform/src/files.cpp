#include "quirn/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::filesystem::path temp_directory() {
    // An empty value would make every path below it relative to the working folder.
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return std::filesystem::path(dir);
    return std::filesystem::path("/tmp");
}

}  // namespace quirn::platform
