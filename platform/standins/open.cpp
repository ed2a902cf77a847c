// Stand-in for macOS `open`, in the forms the client uses:
//   open ADDRESS...                      there are no System Settings panes here: reports each address on
//                                        standard error and succeeds, as `open` does for a known scheme
//   open -n -a BUNDLE --args ARGS...     starts the bundle's program with ARGS as a new instance, detached (a
//   open -n BUNDLE                       session of its own, standard input from /dev/null, standard output
//                                        and error inherited); exits 0 once it has started, 1 when it could
//                                        not be started. The program is BUNDLE/Contents/MacOS/ and the name
//                                        that CFBundleExecutable of BUNDLE/Contents/Info.plist gives, else
//                                        "quirn-support".
#include "host_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: open <address>... | open [-n] -a <bundle> [--args <argument>...] | open -n <bundle>\n", stderr);
    return 1;
}

bool is_bundle(std::string_view path) {
    struct stat st {};
    return path.ends_with(".app") && ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The bundle's program, as its Info.plist names it.
std::string bundle_program(const std::string& bundle) {
    const auto plist = quirn::platform::standin::read_small_file((bundle + "/Contents/Info.plist").c_str());
    const auto name = plist ? quirn::platform::standin::bundle_executable(*plist) : std::nullopt;
    return bundle + "/Contents/MacOS/" + name.value_or("quirn-support");
}

// Starts the program detached; 0 once its exec succeeded, else the error number.
int start_detached(const std::string& program, const std::vector<std::string>& args) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return err;
    }
    if (pid == 0) {
        ::close(report[0]);
        (void)::setsid();
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) (void)::dup2(null, STDIN_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    // The report pipe closes on a successful exec; an error number arrives when it failed.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        (void)::waitpid(pid, nullptr, 0);
        return err;
    }
    return 0;
}

int open_application(int argc, char** argv) {
    std::string bundle;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-n") continue;
        if (arg == "-a" && i + 1 < argc) {
            bundle = argv[++i];
        } else if (arg == "--args") {
            args.assign(argv + i + 1, argv + argc);
            break;
        } else if (bundle.empty() && is_bundle(arg)) {
            bundle = arg;
        } else {
            return usage();
        }
    }
    if (bundle.empty()) return usage();
    const std::string program = bundle_program(bundle);
    if (const int err = start_detached(program, args); err != 0) {
        std::fprintf(stderr, "open (stand-in): cannot start %s: %s\n", program.c_str(), std::strerror(err));
        return 1;
    }
    std::fprintf(stderr, "open (stand-in): started %s\n", program.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (argv[1][0] == '-') return open_application(argc, argv);
    for (int i = 1; i < argc; ++i) std::fprintf(stderr, "open (stand-in): %s\n", argv[i]);
    return 0;
}
