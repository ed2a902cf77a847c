// What this test process holds, read from /proc: its children, open descriptors, threads and resident memory. Tests
// compare the counts before and after the code under test to show that it leaves nothing behind.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace quirn::test {

// Children of this process, zombies included.
inline int child_count() {
    namespace fs = std::filesystem;
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) ++n;
    }
    return n;
}

// Entries of a folder, e.g. /proc/self/task for the threads of this process.
inline std::size_t entry_count(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Open descriptors of this process, of every kind.
inline std::size_t open_fd_count() { return entry_count("/proc/self/fd"); }

// The resident set of this process in bytes (0 when /proc cannot tell). Under ASan or TSan it counts the
// sanitizer's shadow and its quarantine of freed memory as well: there, live_heap_bytes() (heap.hpp) is the measure.
inline std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    if (!(in >> size >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Open descriptors of the kinds a child process and its connections use: pipes, sockets and pidfds.
inline std::size_t pipe_socket_pidfd_count() {
    namespace fs = std::filesystem;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.starts_with("pipe:") || target.starts_with("socket:") || target == "anon_inode:[pidfd]") ++n;
    }
    return n;
}

}  // namespace quirn::test
