// Stand-in for macOS `sw_vers -productVersion`: prints this system's version (VERSION_ID of
// os-release).
#include "host_facts.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    using namespace quirn::platform::standin;
    if (argc != 2 || std::string_view(argv[1]) != "-productVersion") {
        std::fputs("usage: sw_vers -productVersion\n", stderr);
        return 1;
    }
    // The search falls through to the second path only when a file cannot be read; a readable file
    // without a version hits the break, so the other path is not tried then.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const auto text = read_small_file(path);
        if (!text) continue;
        if (const auto version = os_release_version(*text)) {
            std::printf("%s\n", version->c_str());
            return 0;
        }
        break;
    }
    // Reached when neither file could be read, or when the first readable one gave no version.
    std::fputs("sw_vers: no product version on this system\n", stderr);
    return 1;
}
