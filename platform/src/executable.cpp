/*
 * Reports the running executable's path by reading the /proc/self/exe link, unless an override set
 * through set_executable_path is in place. The override sits behind a mutex, so setting and
 * reading it may happen on different threads. An override holding an empty path makes the query
 * fail, and nullopt brings back the link lookup.
 */
#include "quirn/platform/executable.hpp"

#include <mutex>
#include <system_error>

namespace quirn::platform {

namespace {

std::mutex override_mutex;
std::optional<std::filesystem::path> override_path;  // guarded by override_mutex

}  // namespace

Result<std::filesystem::path> executable_path() {
    {
        std::lock_guard lock(override_mutex);
        if (override_path) {
            if (override_path->empty()) return Error("executable path not available");
            return Result<std::filesystem::path>(boost::system::in_place_value, *override_path);
        }
    }
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message());
    return Result<std::filesystem::path>(boost::system::in_place_value, std::move(self));
}

void set_executable_path(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(override_mutex);
    override_path = std::move(path);
}

}  // namespace quirn::platform
