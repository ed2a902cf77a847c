/*
 * Removes folder trees with a retry that first gives the owner read, write and search rights on
 * every folder below. It writes whole buffers to a descriptor across short and interrupted writes.
 * It runs a platform tool with its program name put in front of the arguments and its output
 * capped at 1 MiB.
 */
#include "update_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>
#include <vector>

namespace quirn::updater::detail {

namespace {

namespace fs = std::filesystem;

void make_folders_writable(const fs::path& root) noexcept {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // The owner's rwx is added before listing, so this folder can be read here and its entries
    // removed later. lstat keeps links out of both the chmod and the recursion.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(root.c_str(), st.st_mode | S_IRWXU);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        make_folders_writable(it->path());
}

}  // namespace

void remove_tree(const fs::path& path) noexcept {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return;
    // This runs only after a failed pass; the second pass starts from whatever the first one left.
    make_folders_writable(path);
    fs::remove_all(path, ec);
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::system_category().message(errno));
        }
        // A short write moves the cursor past the bytes taken and loops for the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return ok();
}

Result<platform::RunOutput> run_tool(platform::Tool tool, std::initializer_list<std::string> args,
                                     ToolStreams streams, std::chrono::milliseconds limit) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(platform::tool_program(tool));
    argv.insert(argv.end(), args.begin(), args.end());
    const platform::RunLimits limits{.max_output = 1024 * 1024, .timeout = limit};
    if (streams == ToolStreams::Inherit) return platform::run_inheriting(argv, limits);
    return platform::run_capture_all(argv, limits);
}

}  // namespace quirn::updater::detail
