// Folder trees for the Linux stand-ins of the macOS tools ditto and hdiutil: unpacking archives
// without letting an entry land outside the target, copying trees as ditto does, and the read-only
// content of a stand-in disk image.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quirn::platform::standin {

namespace fs = std::filesystem;

// A failure's text for the tool's standard error; nullopt on success.
using Failure = std::optional<std::string>;

enum class ArchiveKind {
    Zip,  // a PKZip archive (ditto -x -k)
    Tar,  // a tar archive, uncompressed or compressed with any filter libarchive reads (stand-in disk image)
};

// Unpacks `archive` into the existing folder `target`, with the modes of its entries (less the
// file-creation mask, never set-id bits), its symbolic links and its modification times. The whole
// archive is refused before anything is written when an entry's name or hard-link target is empty,
// absolute or holds a ".." component; an entry that would be written through a symbolic link is
// refused when it is reached. Changes the working folder to `target`.
Failure extract_archive(const fs::path& archive, ArchiveKind kind, const fs::path& target);

// Copies `from` to `to` as ditto does: a folder's content is merged into `to` (created with its
// parents when missing), a file is copied to `to`; modes (without set-id bits) and symbolic links
// are kept, links are never followed.
Failure copy_tree(const fs::path& from, const fs::path& to);

// Takes the write bits off every file and folder below `root` (not off `root` itself).
Failure strip_write_bits(const fs::path& root);

// Removes everything below `folder` (not `folder` itself), making read-only folders writable first.
Failure remove_contents(const fs::path& folder);

}  // namespace quirn::platform::standin
