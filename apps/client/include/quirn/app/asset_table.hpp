// The in-memory table of the page files: Brotli streams compressed at build time, unpacked on first use.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/platform/shell.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::app {

struct EmbeddedFile {
    std::string_view key;                   // request path with a leading "/"
    std::span<const unsigned char> packed;  // Brotli stream
    std::size_t size = 0;                   // unpacked size
};

// The document every unknown path is answered with.
inline constexpr std::string_view document_key = "/index.html";

// The content type of a page file, by its file type.
std::string_view mime_type_for(std::string_view key);

// Unpacks one Brotli stream that must yield exactly `size` bytes.
Result<std::string> brotli_unpack(std::span<const unsigned char> packed, std::size_t size);

// `policy` with `sources` appended to its "script-src" directive (a directive is added when there is none).
std::string extend_script_src(std::string_view policy, std::span<const std::string_view> sources);

class AssetTable {
public:
    explicit AssetTable(std::span<const EmbeddedFile> files);
    ~AssetTable();
    AssetTable(const AssetTable&) = delete;
    AssetTable& operator=(const AssetTable&) = delete;

    // The file for a request path: "" and "/" name the document; a path that names no file, or whose stream
    // cannot be unpacked, is answered with the document. Empty only when the document itself is unusable.
    // Thread-safe; the returned bytes live as long as the table.
    std::optional<shell::Asset> lookup(std::string_view path) const;

private:
    struct Entry;
    const Entry* find(std::string_view key) const;
    std::optional<shell::Asset> unpacked(const Entry& e) const;
    std::vector<std::unique_ptr<Entry>> entries_;
};

namespace generated {
// Written by the build from the page files.
std::span<const EmbeddedFile> page_files();
// The hash sources ("'sha256-...'") of the page's scripts.
std::span<const std::string_view> page_script_sources();
// The default window and tray icon: a PNG of 256 x 256 RGBA pixels.
std::span<const unsigned char> icon_png();
}  // namespace generated

}  // namespace quirn::app
