#include "file_trees.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace quirn::platform::standin {

namespace {

// The errno value is an argument, so callers that must close a descriptor first can pass the value
// they saved before closing.
std::string errno_text(const fs::path& path, int err) { return path.string() + ": " + std::strerror(err); }

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    // Read and write archives are freed by different libarchive calls, hence two deleters.
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    // libarchive may have no message, so a generic text stands in.
    return text != nullptr ? text : "archive error";
}

Failure open_reader(const fs::path& path, ArchiveKind kind, Reader& out) {
    Reader reader(archive_read_new());
    if (!reader) return "out of memory";
    // Every decompression filter is enabled but only one format, so an archive of the other kind
    // is not recognized. Reads use 64 KiB blocks.
    archive_read_support_filter_all(reader.get());
    if (kind == ArchiveKind::Zip) archive_read_support_format_zip(reader.get());
    else archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return path.string() + ": " + archive_text(reader.get());
    out = std::move(reader);
    return std::nullopt;
}

// A name that stays inside the target: relative, not empty, no ".." component.
bool stays_inside(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    std::size_t start = 0;
    // Runs until start passes size, so the last component is checked. Empty components between
    // doubled or trailing slashes pass: "a//b/" is accepted and "a/../b" is refused at its middle
    // component.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// First pass: every entry's name and hard-link target.
Failure check_entries(const fs::path& path, ArchiveKind kind) {
    Reader reader;
    if (auto failed = open_reader(path, kind, reader)) return failed;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) return std::nullopt;
        // Results below ARCHIVE_WARN are failures; warnings are let through here and throughout.
        if (r < ARCHIVE_WARN) return path.string() + ": " + archive_text(reader.get());
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || !stays_inside(name))
            return std::string("refusing entry outside the target: ") + (name != nullptr ? name : "<no name>");
        // A hard link inside the target could still name a path outside it, so its target is
        // checked like a name.
        if (const char* link = archive_entry_hardlink(entry); link != nullptr && !stays_inside(link))
            return std::string("refusing hard link outside the target: ") + name + " -> " + link;
        // Only headers matter in this pass, so entry data is skipped.
        if (archive_read_data_skip(reader.get()) < ARCHIVE_WARN)
            return path.string() + ": " + archive_text(reader.get());
    }
}

Failure copy_data(archive* reader, archive* writer) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return std::nullopt;
        if (r < ARCHIVE_WARN) return archive_text(reader);
        // The offset lets the disk writer place each block, since sparse entries leave gaps
        // between blocks.
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) return archive_text(writer);
    }
}

Failure copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    // O_NOFOLLOW makes the open fail if the source was swapped for a link after copy_entry's
    // lstat.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return errno_text(from, errno);
    // An existing link or file at the target is replaced, never written through.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        ::close(in);
        return errno_text(to, err);
    }
    // O_EXCL with O_NOFOLLOW fails if anything reappears after the unlink, rather than writing
    // through it. The file stays 0600 until its content is written.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return errno_text(to, err);
    }
    Failure failed;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = errno_text(from, errno);
            break;
        }
        // Handles short writes: each chunk is written until all n bytes are out, retrying on
        // EINTR.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                failed = errno_text(to, errno);
                break;
            }
            done += w;
        }
        if (failed) break;
    }
    // Masking with 0777 drops set-id and sticky bits; 04755 becomes 0755.
    if (!failed && ::fchmod(out, mode & 0777) != 0) failed = errno_text(to, errno);
    ::close(in);
    // Closing can report a delayed write error, which is kept only when nothing failed before.
    if (::close(out) != 0 && !failed) failed = errno_text(to, errno);
    return failed;
}

Failure copy_entry(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno_text(from, errno);
    // A link is recreated with the same target text and is never followed. An existing entry at
    // the target is unlinked first; if it is a folder, unlink fails and the error is returned.
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(from, ec);
        if (ec) return from.string() + ": " + ec.message();
        if (::unlink(to.c_str()) != 0 && errno != ENOENT) return errno_text(to, errno);
        if (::symlink(target.c_str(), to.c_str()) != 0) return errno_text(to, errno);
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) return copy_file(from, to, st.st_mode);
    if (!S_ISDIR(st.st_mode)) return from.string() + ": not a file, folder or link";

    struct stat existing {};
    if (::lstat(to.c_str(), &existing) != 0) {
        if (errno != ENOENT) return errno_text(to, errno);
        // Writable while it is filled; the source's mode is set at the end.
        if (::mkdir(to.c_str(), 0700) != 0) return errno_text(to, errno);
    } else if (!S_ISDIR(existing.st_mode)) {
        return to.string() + ": exists and is not a folder";
    } else if (::chmod(to.c_str(), existing.st_mode | S_IRWXU) != 0) {
        return errno_text(to, errno);
    }
    std::error_code ec;
    // Recursion is as deep as the tree. The first failure stops the copy, and entries already
    // copied stay.
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto failed = copy_entry(it->path(), to / it->path().filename())) return failed;
    }
    if (ec) return from.string() + ": " + ec.message();
    // Set after the children, so a read-only source folder does not block its own filling.
    if (::chmod(to.c_str(), st.st_mode & 0777) != 0) return errno_text(to, errno);
    return std::nullopt;
}

// Every folder below `root` (and `root`) made writable by its owner, links not followed.
void make_folders_writable(const fs::path& root) {
    struct stat st {};
    // A link to a folder is not followed, and chmod errors are ignored; removal reports failures
    // later.
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    (void)::chmod(root.c_str(), st.st_mode | S_IRWXU);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        make_folders_writable(it->path());
}

}  // namespace

Failure extract_archive(const fs::path& archive_path, ArchiveKind kind, const fs::path& target) {
    std::error_code ec;
    const fs::path source = fs::absolute(archive_path, ec);
    if (ec) return archive_path.string() + ": " + ec.message();
    // Nothing is written unless every entry passes. The second pass reopens the archive with a
    // fresh reader.
    if (auto failed = check_entries(source, kind)) return failed;

    Reader reader;
    if (auto failed = open_reader(source, kind, reader)) return failed;
    // The disk writer resolves entry names against the working folder. The change lasts for the
    // rest of the process.
    if (::chdir(target.c_str()) != 0) return errno_text(target, errno);
    Writer writer(archive_write_disk_new());
    if (!writer) return "out of memory";
    // These options restore modification times and refuse, at write time, entries through a link,
    // with "..", or absolute. Without ARCHIVE_EXTRACT_PERM, modes are reduced by the umask and
    // set-id bits are dropped.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return source.string() + ": " + archive_text(reader.get());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return std::string(archive_entry_pathname(entry)) + ": " + archive_text(writer.get());
        if (auto failed = copy_data(reader.get(), writer.get())) return failed;
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return archive_text(writer.get());
    }
    // Closing lets the disk writer finish deferred work, such as folder times, and report its
    // failure.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return archive_text(writer.get());
    return std::nullopt;
}

Failure copy_tree(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno_text(from, errno);
    // Parents are made only for a folder source; a file copied into a missing folder fails when it
    // is opened.
    if (S_ISDIR(st.st_mode) && to.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        if (ec) return to.parent_path().string() + ": " + ec.message();
    }
    return copy_entry(from, to);
}

Failure strip_write_bits(const fs::path& root) {
    std::error_code ec;
    // Root's own mode is left alone. Masking with 07555 drops only the write bits: 0755 becomes
    // 0555 and 0644 becomes 0444. Links are skipped.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return errno_text(it->path(), errno);
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            if (auto failed = strip_write_bits(it->path())) return failed;
        }
        if (::chmod(it->path().c_str(), st.st_mode & 07555) != 0) return errno_text(it->path(), errno);
    }
    if (ec) return root.string() + ": " + ec.message();
    return std::nullopt;
}

Failure remove_contents(const fs::path& folder) {
    // Collecting entries first keeps the iterator off a folder that is being changed. The earlier
    // writable pass lets remove_all delete inside read-only folders.
    make_folders_writable(folder);
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return folder.string() + ": " + ec.message();
    for (const fs::path& entry : entries) {
        fs::remove_all(entry, ec);
        if (ec) return entry.string() + ": " + ec.message();
    }
    return std::nullopt;
}

}  // namespace quirn::platform::standin
