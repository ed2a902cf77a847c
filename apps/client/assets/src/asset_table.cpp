/*
 * Serves page files from Brotli streams packed at build time. `lookup` maps a request path to an
 * entry by exact key comparison and unpacks that entry's stream at most once, under its own
 * once_flag. It answers with the body and a content type chosen by file ending. A missing entry or
 * a stream that fails to unpack falls back to the document entry, so only an unusable document
 * yields nothing. `extend_script_src` is a separate text helper that appends sources to a policy's
 * script-src directive.
 */
#include "quirn/app/asset_table.hpp"

#include "quirn/base/text.hpp"

#include <brotli/decode.h>

#include <mutex>

namespace quirn::app {

// Matching is by case-sensitive suffix, so "/A.HTML" or a name with no listed ending gets
// application/octet-stream.
std::string_view mime_type_for(std::string_view key) {
    if (key.ends_with(".html") || key.ends_with(".htm")) return "text/html";
    if (key.ends_with(".js") || key.ends_with(".mjs")) return "text/javascript";
    if (key.ends_with(".css")) return "text/css";
    if (key.ends_with(".svg")) return "image/svg+xml";
    if (key.ends_with(".png")) return "image/png";
    if (key.ends_with(".json")) return "application/json";
    return "application/octet-stream";
}

Result<std::string> brotli_unpack(std::span<const unsigned char> packed, std::size_t size) {
    // Accepts only a stream that decodes to exactly `size` bytes; size 0 with the encoding of
    // empty text succeeds and gives an empty string.
    std::string out(size, '\0');
    std::size_t produced = size;
    // The buffer has exactly the expected size: a longer stream fails for lack of room.
    const auto result = BrotliDecoderDecompress(packed.size(), packed.data(), &produced,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return Error("brotli stream is corrupt or too long");
    // A stream that ends early still reports success, so the count is checked: a 19-byte text
    // recorded as 20 is rejected here.
    if (produced != size) return Error("brotli stream is shorter than recorded");
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Splits on ';', trims spaces and tabs, drops empty pieces and rejoins with "; ". For example,
// "default-src 'self' ;SCRIPT-SRC 'self';" with "'sha256-A'" becomes "default-src 'self';
// SCRIPT-SRC 'self' 'sha256-A'".
std::string extend_script_src(std::string_view policy, std::span<const std::string_view> sources) {
    std::vector<std::string> directives;
    bool extended = false;
    std::size_t start = 0;
    // `<=` lets the last piece after the final ';' be read; an empty policy runs once, yields an
    // empty piece and exits with start at 1.
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        const auto directive = text::trim_ascii(policy.substr(start, end - start), " \t");
        start = end + 1;
        if (directive.empty()) continue;
        std::string text(directive);
        // The name ends at the first space or tab, so "script-src-elem" never equals "script-src";
        // a bare name is the whole directive.
        const auto name = directive.substr(0, directive.find_first_of(" \t"));
        // Only the first script-src directive is extended; a later duplicate is kept unchanged.
        if (!extended && text::iequals_ascii(name, "script-src")) {
            for (auto s : sources) {
                text += ' ';
                text += s;
            }
            extended = true;
        }
        directives.push_back(std::move(text));
    }
    // With no sources and no script-src, nothing is added and the policy comes back normalized.
    if (!extended && !sources.empty()) {
        std::string text = "script-src";
        for (auto s : sources) {
            text += ' ';
            text += s;
        }
        directives.push_back(std::move(text));
    }
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

// `file` points into the span given to the constructor, which must outlive the table. `once` and
// `body` are mutable so that the const lookup can fill the cache. A failed unpack leaves body
// empty for good, because call_once does not run again.
struct AssetTable::Entry {
    const EmbeddedFile* file = nullptr;
    mutable std::once_flag once;
    mutable std::optional<std::string> body;  // set once; empty when the stream is unusable
};

// Each Entry is heap-allocated because once_flag can be neither moved nor copied; pointers from
// find stay valid. File order is kept.
AssetTable::AssetTable(std::span<const EmbeddedFile> files) {
    entries_.reserve(files.size());
    for (const auto& f : files) {
        auto e = std::make_unique<Entry>();
        e->file = &f;
        entries_.push_back(std::move(e));
    }
}

// Defined here, where Entry is complete, as unique_ptr<Entry> requires.
AssetTable::~AssetTable() = default;

// A linear scan in file order; with duplicate keys the first entry wins.
const AssetTable::Entry* AssetTable::find(std::string_view key) const {
    for (const auto& e : entries_) {
        if (e->file->key == key) return e.get();
    }
    return nullptr;
}

std::optional<shell::Asset> AssetTable::unpacked(const Entry& e) const {
    // Concurrent first calls run the unpacking once; the others wait for it and then read the same
    // cached body.
    std::call_once(e.once, [&] {
        auto body = brotli_unpack(e.file->packed, e.file->size);
        if (body) e.body = std::move(*body);
    });
    if (!e.body) return std::nullopt;
    return shell::Asset{*e.body, mime_type_for(e.file->key)};
}

std::optional<shell::Asset> AssetTable::lookup(std::string_view path) const {
    // "" and "/" become the document key; any other path must match a key exactly, so "index.html"
    // without the slash falls back.
    if (path.empty() || path == "/") path = document_key;
    if (const auto* e = find(path)) {
        if (auto asset = unpacked(*e)) return asset;
    }
    // When the document itself was asked for and failed, this second try finds its once_flag
    // already used and returns empty without unpacking again.
    if (const auto* doc = find(document_key)) return unpacked(*doc);
    return std::nullopt;
}

}  // namespace quirn::app
