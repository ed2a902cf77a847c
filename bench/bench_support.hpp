// Small pieces the benchmark programs share: their command line, this process's memory and descriptor limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quirn::bench {

// The command line, one argument after the other:
//
//   Args args(argc, argv);
//   while (args.next()) {
//       if (args.is("--rounds")) rounds = args.number();
//       else ...
//   }
class Args {
public:
    Args(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // Moves to the next argument; false after the last.
    bool next() { return ++i_ < argc_; }
    bool is(std::string_view flag) const { return flag == argv_[i_]; }
    // The number after the current argument, which it consumes (0 when there is none).
    std::uint64_t number();

private:
    int argc_;
    char** argv_;
    int i_ = 0;
};

// A figure of /proc/self/status ("VmRSS:", "VmHWM:"), after the allocator handed back what it keeps free, so that
// growth shows what is held; "?" when there is none.
std::string vm_value(const char* key);

// Raises this process's soft limit of open descriptors to the hard limit.
void raise_fd_limit();

}  // namespace quirn::bench
