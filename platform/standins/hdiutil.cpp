// Stand-in for macOS `hdiutil`, in the two forms the updater uses. A stand-in disk image is a tar
// archive (uncompressed, or compressed in any way libarchive reads) holding the volume's content.
//   hdiutil attach -nobrowse -readonly -noverify -mountpoint M IMAGE
//       unpacks IMAGE into the empty folder M (created when missing) and takes the write bits off
//       everything in it, as a read-only volume shows it; prints the device line on standard output
//   hdiutil detach [-force] M
//       removes everything in M (M itself stays)
// Failures are reported on standard error ("hdiutil: attach failed - ...") with exit code 1.
#include "file_trees.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

using namespace quirn::platform::standin;

int fail(const char* verb, const std::string& why) {
    std::fprintf(stderr, "hdiutil: %s failed - %s\n", verb, why.c_str());
    return 1;
}

int attach(int argc, char** argv) {
    std::optional<fs::path> mount_point;
    std::optional<fs::path> image;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-nobrowse" || arg == "-readonly" || arg == "-noverify") continue;
        if (arg == "-mountpoint" && i + 1 < argc) {
            mount_point = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && !image) {
            image = argv[i];
        } else {
            return fail("attach", "unexpected argument " + std::string(arg));
        }
    }
    if (!mount_point || !image)
        return fail("attach", "usage: attach [-nobrowse] [-readonly] [-noverify] -mountpoint M IMAGE");

    std::error_code ec;
    fs::create_directories(*mount_point, ec);
    if (ec) return fail("attach", mount_point->string() + ": " + ec.message());
    if (!fs::is_empty(*mount_point, ec) || ec) return fail("attach", "mount point is not an empty folder");
    const fs::path mount = fs::absolute(*mount_point, ec);
    if (auto failed = extract_archive(*image, ArchiveKind::Tar, mount)) {
        (void)remove_contents(mount);
        return fail("attach", "image not recognized (" + *failed + ")");
    }
    if (auto failed = strip_write_bits(mount)) {
        (void)remove_contents(mount);
        return fail("attach", *failed);
    }
    std::printf("/dev/disk9\tGUID_partition_scheme\t\n/dev/disk9s1\tApple_HFS\t%s\n", mount.c_str());
    return 0;
}

int detach(int argc, char** argv) {
    std::optional<fs::path> mount_point;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-force") continue;
        if (arg.empty() || arg[0] == '-' || mount_point)
            return fail("detach", "unexpected argument " + std::string(arg));
        mount_point = argv[i];
    }
    if (!mount_point) return fail("detach", "usage: detach [-force] M");
    std::error_code ec;
    if (!fs::is_directory(*mount_point, ec)) return fail("detach", "No such file or directory");
    if (auto failed = remove_contents(*mount_point)) return fail("detach", *failed);
    std::puts("\"disk9\" ejected.");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "attach") return attach(argc, argv);
    if (argc >= 2 && std::string_view(argv[1]) == "detach") return detach(argc, argv);
    std::fputs("usage: hdiutil attach ... -mountpoint M IMAGE | hdiutil detach [-force] M\n", stderr);
    return 1;
}
