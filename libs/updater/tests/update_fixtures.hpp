// Fixtures of the staging and replacement tests: archives written with libarchive (zip packages and stand-in disk
// images, traversal entries included), fake application bundles, the running executable placed inside a bundle, and
// what a folder holds after a test.
#pragma once

#include "quirn/platform/executable.hpp"
#include "quirn/testing/support.hpp"

#include <archive.h>
#include <openssl/sha.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::updater::fixtures {

namespace fs = std::filesystem;

// SHA-256 of `data` as 64 lower-case hexadecimal digits, as the manifest writes it.
inline std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// One archive entry: a file with content, a folder, or a symbolic link to `data`.
struct Entry {
    enum Kind { File, Folder, Link };
    std::string name;
    Kind kind = File;
    std::string data;
    unsigned mode = 0644;
};

enum class Format {
    Zip,    // a package as the update server ships it
    TarGz,  // a stand-in disk image
};

inline std::string make_archive(const std::vector<Entry>& entries, Format format) {
    struct Sink {
        static la_ssize_t write(archive*, void* self, const void* data, std::size_t size) {
            static_cast<std::string*>(self)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        }
    };
    std::string out;
    archive* a = archive_write_new();
    if (format == Format::Zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, &Sink::write, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_mtime(entry, 1'700'000'000, 0);
        switch (e.kind) {
            case Entry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, e.mode);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, e.mode == 0644 ? 0755 : e.mode);
                break;
            case Entry::Link:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0777);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The entries of a bundle `name` (e.g. "Quirn Support.app") whose executable prints `version`; without the
// executable when `with_executable` is false. Holds a link inside the bundle, as real bundles do.
inline std::vector<Entry> bundle_entries(const std::string& name, const std::string& version = "0.6.0",
                                         bool with_executable = true) {
    std::vector<Entry> e{
        {name + "/", Entry::Folder, "", 0755},
        {name + "/Contents/", Entry::Folder, "", 0755},
        {name + "/Contents/MacOS/", Entry::Folder, "", 0755},
        {name + "/Contents/version", Entry::File, version, 0644},
        {name + "/Contents/Current", Entry::Link, "MacOS", 0777},
    };
    if (with_executable)
        e.push_back({name + "/Contents/MacOS/quirn-support", Entry::File, "#!/bin/sh\necho " + version + "\n", 0755});
    return e;
}

inline std::vector<Entry> operator+(std::vector<Entry> a, const std::vector<Entry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A bundle on disk whose Contents/version holds `version`; its executable is `script` (a shell script).
inline void make_bundle(const fs::path& bundle, const std::string& version, const std::string& script) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    test::write_file(bundle / "Contents" / "version", version);
    const fs::path exe = bundle / "Contents" / "MacOS" / "quirn-support";
    test::write_file(exe, script);
    ::chmod(exe.c_str(), 0755);
}

// The version a bundle on disk holds, "<absent>" when the folder is missing.
inline std::string bundle_version(const fs::path& bundle) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(bundle, ec))) return "<absent>";
    return test::read_file(bundle / "Contents" / "version").value_or("<no version>");
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives every folder below `root` its owner's write permission back (a stand-in disk image's content is read-only),
// so that a temporary folder can be removed also without root's rights.
inline void make_writable(const fs::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    ::chmod(root.c_str(), st.st_mode | S_IRWXU);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) make_writable(it->path());
}

// Sets the modification time of `path` itself (a link is not followed).
inline void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed for " + path.string());
}

// The running executable's path as the updater sees it, until the end of the scope; an empty path makes it unknown.
class ScopedExecutable {
public:
    explicit ScopedExecutable(fs::path path) { platform::set_executable_path(std::move(path)); }
    ScopedExecutable(const ScopedExecutable&) = delete;
    ScopedExecutable& operator=(const ScopedExecutable&) = delete;
    ~ScopedExecutable() { platform::set_executable_path(std::nullopt); }
};

}  // namespace quirn::updater::fixtures
