/*
 * Helpers shared by the benchmark programs: a cursor over argv, figures read from
 * /proc/self/status after trimming the allocator, and lifting the open-descriptor soft limit.
 */
#include "bench_support.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quirn::bench {

// Consumes the value it parses, so next() moves on to the following flag; non-numeric text parses
// as 0.
std::uint64_t Args::number() { return i_ + 1 < argc_ ? std::strtoull(argv_[++i_], nullptr, 10) : 0; }

std::string vm_value(const char* key) {
    ::malloc_trim(0);
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            auto v = line.substr(std::strlen(key));
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    }
    return "?";
}

void raise_fd_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace quirn::bench
