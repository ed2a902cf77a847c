// Stand-in for macOS `ditto`, in the two forms the updater uses:
//   ditto SRC DST           copies a folder tree (or a file), keeping modes and symbolic links; a folder's
//                           content is merged into DST, which is created with its parents when missing
//   ditto -x -k ZIP DST     unpacks a zip archive into DST (created when missing); an archive with an
//                           entry that would land outside DST is refused
#include "file_trees.hpp"

#include <cstdio>
#include <string_view>
#include <system_error>

int main(int argc, char** argv) {
    using namespace quirn::platform::standin;
    Failure failed;
    if (argc == 5 && std::string_view(argv[1]) == "-x" && std::string_view(argv[2]) == "-k") {
        const fs::path target = argv[4];
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) failed = target.string() + ": " + ec.message();
        else failed = extract_archive(argv[3], ArchiveKind::Zip, target);
    } else if (argc == 3 && argv[1][0] != '-') {
        failed = copy_tree(argv[1], argv[2]);
    } else {
        std::fputs("usage: ditto SRC DST | ditto -x -k ZIP DST\n", stderr);
        return 1;
    }
    if (failed) {
        std::fprintf(stderr, "ditto: %s\n", failed->c_str());
        return 1;
    }
    return 0;
}
