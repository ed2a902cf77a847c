// Stand-in for macOS `open`. There are no System Settings panes here: an address is reported on standard error,
// and `open` succeeds as it does for a known scheme. An application bundle ("X.app", given as the argument or with
// -a) is started as `open` starts one: the executable that its Contents/Info.plist names, from Contents/MacOS, in a
// session of its own, with the arguments after --args, without waiting for it. -n (a new instance) is what the
// stand-in always does.
#include "host_facts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

bool is_bundle(const std::string& path) {
    struct stat st {};
    const bool app = path.size() > 4 && path.compare(path.size() - 4, 4, ".app") == 0;
    return app && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int launch(const std::string& bundle, const std::vector<std::string>& args) {
    const auto plist = quirn::platform::standin::read_small_file((bundle + "/Contents/Info.plist").c_str());
    const auto name = plist ? quirn::platform::standin::bundle_executable(*plist) : std::nullopt;
    if (!name) {
        std::fprintf(stderr, "open (stand-in): %s has no executable in Contents/Info.plist\n", bundle.c_str());
        return 1;
    }
    const std::string program = bundle + "/Contents/MacOS/" + *name;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("open (stand-in): fork");
        return 1;
    }
    if (pid == 0) {
        ::setsid();
        ::execv(program.c_str(), argv.data());
        std::perror("open (stand-in): exec");
        ::_exit(127);
    }
    std::fprintf(stderr, "open (stand-in): started %s\n", program.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> app;
    std::vector<std::string> targets;
    std::vector<std::string> app_args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-n") continue;
        if (arg == "-a" && i + 1 < argc) {
            app = argv[++i];
        } else if (arg == "--args") {
            for (++i; i < argc; ++i) app_args.emplace_back(argv[i]);
        } else {
            targets.push_back(arg);
        }
    }
    if (!app && targets.size() == 1 && is_bundle(targets[0])) {
        app = targets[0];
        targets.clear();
    }
    if (!app && targets.empty()) {
        std::fputs("usage: open [-n] [-a app] <address>... [--args arg...]\n", stderr);
        return 1;
    }
    for (const auto& t : targets) std::fprintf(stderr, "open (stand-in): %s\n", t.c_str());
    if (app) return launch(*app, app_args);
    return 0;
}
