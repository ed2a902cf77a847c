// CPU time of threads and processes from /proc (user plus system time, in clock ticks).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

namespace quirn::bench {

// Every thread of this process: thread id -> CPU ticks so far.
std::map<pid_t, std::uint64_t> own_thread_ticks();

// The threads of this process that run right now.
std::set<pid_t> own_threads();

// The sum over `threads` of what they spent between two readings of own_thread_ticks() (a thread that is in
// `after` only counts from zero).
std::uint64_t ticks_between(const std::map<pid_t, std::uint64_t>& before, const std::map<pid_t, std::uint64_t>& after,
                            const std::set<pid_t>& threads);

// A process and all its descendants that run right now (all their threads).
std::uint64_t process_tree_ticks(pid_t root);

// How many processes the tree of `root` holds right now (0 when `root` is gone).
std::size_t process_tree_size(pid_t root);

// One process (all its threads); 0 when it is gone.
std::uint64_t process_ticks(pid_t pid);

double ticks_to_ms(std::uint64_t ticks);

}  // namespace quirn::bench
