// Stand-in for macOS `open`: there are no System Settings panes here, so it reports each
// address it was asked to open on standard error and succeeds, as `open` does for a known scheme.
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: open <address>...\n", stderr);
        return 1;
    }
    for (int i = 1; i < argc; ++i) std::fprintf(stderr, "open (stand-in): %s\n", argv[i]);
    return 0;
}
