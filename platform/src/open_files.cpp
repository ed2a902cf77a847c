/*
 * Raises the process's soft limit on open files as far as the hard limit and the system's cap
 * allow, and logs the result once at start. Limits are carried as 64-bit counts, with
 * RLIM_INFINITY mapped to kUnlimitedFiles and back again at the setrlimit call.
 * raise_open_file_limit reads the limits, computes the target, sets it only when it differs, and
 * reads again so that the report shows what actually took effect.
 */
#include "quirn/platform/open_files.hpp"

#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits.h>
#include <string>

namespace quirn::platform {

namespace {

std::uint64_t from_rlim(rlim_t v) { return v == RLIM_INFINITY ? kUnlimitedFiles : static_cast<std::uint64_t>(v); }

std::string show(std::uint64_t v) { return v == kUnlimitedFiles ? "unlimited" : std::to_string(v); }

Error system_error(const char* call) { return Error(std::string(call) + ": " + std::strerror(errno)); }

}  // namespace

std::uint64_t open_file_target(OpenFileLimit current, std::uint64_t system_max) {
    // The outer max keeps a soft limit that is already above the cap from being lowered. Example:
    // soft 1024, hard 524288, cap 1048576 gives min 524288, then max 524288.
    return std::max(current.soft, std::min(current.hard, system_max));
}

std::uint64_t open_file_system_max() {
#ifdef OPEN_MAX
    return OPEN_MAX;  // macOS: the most setrlimit takes for open files
#else
    // Linux: the kernel's cap on every process's limit.
    std::ifstream in("/proc/sys/fs/nr_open");
    std::uint64_t v = 0;
    if (in >> v && v > 0) return v;
    // Falls back to 1048576 when the file cannot be read or holds 0.
    return 1u << 20;
#endif
}

Result<OpenFileLimit> open_file_limit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return system_error("getrlimit");
    return OpenFileLimit{from_rlim(l.rlim_cur), from_rlim(l.rlim_max)};
}

Result<OpenFileRaise> raise_open_file_limit() {
    auto before = open_file_limit();
    if (!before) return std::move(before).error();
    const std::uint64_t target = open_file_target(*before, open_file_system_max());
    if (target != before->soft) {
        rlimit l{};
        l.rlim_cur = target == kUnlimitedFiles ? RLIM_INFINITY : static_cast<rlim_t>(target);
        // The hard limit is passed back exactly as it was read, so only the soft limit changes.
        l.rlim_max = before->hard == kUnlimitedFiles ? RLIM_INFINITY : static_cast<rlim_t>(before->hard);
        if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return system_error("setrlimit");
    }
    auto after = open_file_limit();
    if (!after) return std::move(after).error();
    return OpenFileRaise{*before, *after};
}

void raise_open_file_limit_at_start() {
    auto raised = raise_open_file_limit();
    if (!raised) {
        // A failure only warns; start-up goes on with the old limit.
        spdlog::warn("could not raise the open file limit err={}", raised.error().outermost());
        return;
    }
    spdlog::info("open file limit soft={} hard={} (soft was {})", show(raised->after.soft), show(raised->after.hard),
                 show(raised->before.soft));
}

}  // namespace quirn::platform
