// Counts C++ exceptions per thread in this program: every `throw` (__cxa_throw) and every unwind that starts,
// which adds what is thrown again from a stored exception (std::rethrow_exception, `throw;`). The counting
// functions stand in front of the C++ runtime's own ones and hand every call on to them; linked into the benchmark
// program only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace quirn::bench {

struct ThreadThrows {
    pid_t tid = 0;
    std::uint64_t thrown = 0;   // new exceptions (`throw expr`)
    std::uint64_t raised = 0;  // every exception that starts unwinding: throws and rethrows
};

// The counts of every thread that has thrown so far (threads that ended included).
std::vector<ThreadThrows> throw_counts();

// Whether both counters see this program's exceptions (checked with a throw of its own).
bool throw_counting_works();

}  // namespace quirn::bench
