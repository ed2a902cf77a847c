/*
 * Reads CPU time (user plus system clock ticks) from /proc, either for each thread of this process
 * or for a process and its descendants. Every reading parses one stat line into a parent id and a
 * tick sum. Tree queries scan every numeric /proc entry, then grow the set of descendants outward
 * from the root along parent links. Per-thread use takes two readings of own_thread_ticks and
 * passes both, with a thread set, to ticks_between. ticks_to_ms turns any tick count into
 * milliseconds.
 */
#include "proc_cpu.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quirn::bench {
namespace {

struct Stat {
    pid_t ppid = 0;
    std::uint64_t ticks = 0;  // utime + stime
};

// /proc/.../stat: "pid (comm) state ppid ... utime stime ..."; comm may hold spaces and parentheses, so the fields
// are counted from the last ')'.
std::optional<Stat> read_stat(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // f[0] is field 3 (state): ppid is field 4, utime 14, stime 15.
    if (f.size() < 13) return std::nullopt;
    Stat s;
    // strtol and strtoull give 0 for text they cannot parse, so a malformed field reads as zero
    // instead of failing the read.
    s.ppid = static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10));
    s.ticks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
    return s;
}

std::optional<pid_t> number(const std::string& name) {
    char* end = nullptr;
    const long v = std::strtol(name.c_str(), &end, 10);
    // Rejects empty names, names with trailing non-digits such as "self" or "12a", and zero or
    // negative values, so only numeric entries count.
    if (name.empty() || *end != '\0' || v <= 0) return std::nullopt;
    return static_cast<pid_t>(v);
}

}  // namespace

std::map<pid_t, std::uint64_t> own_thread_ticks() {
    std::map<pid_t, std::uint64_t> out;
    // The error_code form keeps an unreadable directory from throwing; the loop then runs zero
    // times and the map comes back empty.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const auto tid = number(e.path().filename().string());
        if (!tid) continue;
        // A thread that ends between the listing and the read has no stat line and is simply left
        // out.
        if (const auto s = read_stat(e.path() / "stat")) out[*tid] = s->ticks;
    }
    return out;
}

std::set<pid_t> own_threads() {
    std::set<pid_t> out;
    for (const auto& [tid, ticks] : own_thread_ticks()) out.insert(tid);
    return out;
}

std::uint64_t ticks_between(const std::map<pid_t, std::uint64_t>& before, const std::map<pid_t, std::uint64_t>& after,
                            const std::set<pid_t>& threads) {
    std::uint64_t sum = 0;
    for (const pid_t tid : threads) {
        const auto a = after.find(tid);
        if (a == after.end()) continue;
        const auto b = before.find(tid);
        // A thread missing from `before` counts from zero. For example, before {7: 10}, after {7:
        // 15, 9: 4} and threads {7, 9} give 5 + 4 = 9.
        const std::uint64_t start = b == before.end() ? 0 : b->second;
        // A reading that did not grow adds nothing, so the unsigned sum cannot wrap.
        if (a->second > start) sum += a->second - start;
    }
    return sum;
}

namespace {

// `root` and its descendants, as /proc shows them right now.
std::map<pid_t, Stat> tree_of(pid_t root) {
    std::map<pid_t, Stat> all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const auto pid = number(e.path().filename().string());
        if (!pid) continue;
        if (const auto s = read_stat(e.path() / "stat")) all[*pid] = *s;
    }
    std::set<pid_t> tree{root};
    // Full passes repeat until one adds nothing, because a child may sort before its parent in pid
    // order. Each pass either adds a process or ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, s] : all) {
            if (tree.count(s.ppid) != 0 && tree.insert(pid).second) grew = true;
        }
    }
    std::map<pid_t, Stat> out;
    for (const pid_t pid : tree) {
        const auto it = all.find(pid);
        // Only pids still found in the scan are copied, so a root that has gone yields an empty
        // map and a size of 0.
        if (it != all.end()) out.insert(*it);
    }
    return out;
}

}  // namespace

std::uint64_t process_tree_ticks(pid_t root) {
    std::uint64_t sum = 0;
    for (const auto& [pid, s] : tree_of(root)) sum += s.ticks;
    return sum;
}

std::size_t process_tree_size(pid_t root) { return tree_of(root).size(); }

std::uint64_t process_ticks(pid_t pid) {
    const auto s = read_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    return s ? s->ticks : 0;
}

double ticks_to_ms(std::uint64_t ticks) {
    // The tick rate is read once per process; a non-positive answer falls back to 100 a second. At
    // 100, 250 ticks give 2500 ms.
    static const long per_second = ::sysconf(_SC_CLK_TCK);
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(per_second > 0 ? per_second : 100);
}

}  // namespace quirn::bench
