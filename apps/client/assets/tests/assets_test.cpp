/*
 * Checks the embedded page against the page files on disk under QUIRN_WEB_DIR: byte-equal bodies,
 * content types, real compression, and the exact file set. It checks the fallback to the document
 * for unknown paths and for hand-built broken streams. It also covers the script hash in the
 * policy, the window and package values, the icon header, concurrent first lookups, policy
 * extension cases and content types.
 */
#include "quirn/app/asset_table.hpp"
#include "quirn/app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quirn::app {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    // Binary mode keeps line endings untranslated, so comparisons with the served bodies are byte
    // for byte.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string pack(std::string_view text) {
    // The buffer starts at the encoder's worst-case bound and `size` is then cut to the bytes
    // actually written; EXPECT_TRUE records a failure without ending the test.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// The view borrows the string's buffer, so each packed string in the table tests is a local that
// lives for the whole test.
std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A SHA-256 digest is 32 bytes and base64 makes it 44 characters, padding included; with
// "'sha256-" and the closing quote the source is 53 characters, as checked below.
std::string sha256_source(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char encoded[64];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

// The page files on disk, by request path: the document, scripts and style sheets.
std::set<std::string> page_files_on_disk() {
    // Only .js and .css files directly in the assets directory count, so other files on disk, such
    // as README.md, are expected to stay out of the table.
    std::set<std::string> keys{"/index.html"};
    for (const auto& e : fs::directory_iterator(fs::path(QUIRN_WEB_DIR) / "assets")) {
        const auto ext = e.path().extension();
        if (ext == ".js" || ext == ".css") keys.insert("/assets/" + e.path().filename().string());
    }
    return keys;
}

std::string key_name(const testing::TestParamInfo<std::string>& info) {
    std::string name;
    // Test names allow only letters, digits and '_': "/assets/app.js" becomes "_assets_app_js".
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// ---------------------------------------------------------------------------------------------
// The embedded page as the shell serves it

class EmbeddedPageFile : public testing::TestWithParam<std::string> {};

TEST_P(EmbeddedPageFile, IsServedByteForByteWithItsType) {
    const auto ctx = embedded_app_context();
    const auto asset = ctx.assets(GetParam());
    ASSERT_TRUE(asset);
    // substr(1) drops the leading "/"; appending an absolute path with operator/ would replace
    // QUIRN_WEB_DIR instead of joining under it.
    EXPECT_EQ(asset->body, read_file(fs::path(QUIRN_WEB_DIR) / GetParam().substr(1)));
    EXPECT_EQ(asset->mime, mime_type_for(GetParam()));
    // Compressed for real: every file shrinks.
    const auto files = generated::page_files();
    const auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.key == GetParam(); });
    ASSERT_NE(it, files.end());
    // Strictly smaller: a file stored with packed size equal to or above its unpacked size fails
    // here.
    EXPECT_LT(it->packed.size(), it->size);
}

INSTANTIATE_TEST_SUITE_P(AllFiles, EmbeddedPageFile,
                         testing::ValuesIn([] {
                             // Read from disk when the suite is instantiated; the set keeps the
                             // parameters sorted and free of duplicates.
                             const auto keys = page_files_on_disk();
                             return std::vector<std::string>(keys.begin(), keys.end());
                         }()),
                         key_name);

TEST(EmbeddedPage, HoldsExactlyThePageFiles) {
    std::set<std::string> keys;
    for (const auto& f : generated::page_files()) keys.insert(std::string(f.key));
    // Set equality fails both on an embedded file missing from disk and on a page file left out of
    // the table.
    EXPECT_EQ(keys, page_files_on_disk());
    EXPECT_FALSE(keys.contains("/README.md"));
}

TEST(EmbeddedPage, DocumentReferencesTheEmbeddedScriptAndStyleSheet) {
    const auto ctx = embedded_app_context();
    const auto doc = ctx.assets("/index.html");
    ASSERT_TRUE(doc);
    for (const auto& f : generated::page_files()) {
        if (f.key == "/index.html") continue;
        // Each script and style sheet must appear in the document as its exact quoted request
        // path.
        EXPECT_NE(doc->body.find("\"" + std::string(f.key) + "\""), std::string_view::npos) << f.key;
    }
}

class UnknownPath : public testing::TestWithParam<std::string> {};

TEST_P(UnknownPath, IsAnsweredWithTheDocument) {
    const auto ctx = embedded_app_context();
    const auto asset = ctx.assets(GetParam());
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->body, read_file(fs::path(QUIRN_WEB_DIR) / "index.html"));
    EXPECT_EQ(asset->mime, "text/html");
}

INSTANTIATE_TEST_SUITE_P(Paths, UnknownPath,
                         testing::Values("", "/", "/missing", "/assets/index-missing.js", "/index.html/",
                                         "/../index.html", "/README.md", "/tests/startup.test.mjs", "index.html"),
                         [](const testing::TestParamInfo<std::string>& p) {
                             // Names use the index because a case such as "" cannot form a valid
                             // test name.
                             return "case" + std::to_string(p.index);
                         });

TEST(EmbeddedPage, PolicyCarriesTheServedScriptsHash) {
    const auto ctx = embedded_app_context();
    std::string script_key;
    for (const auto& f : generated::page_files()) {
        // Keeps the last JavaScript key; the expected policy holds one hash, so this test passes
        // only while the page has a single script.
        if (mime_type_for(f.key) == "text/javascript") script_key = std::string(f.key);
    }
    ASSERT_FALSE(script_key.empty());
    const auto script = ctx.assets(script_key);
    ASSERT_TRUE(script);
    const auto source = sha256_source(script->body);
    EXPECT_EQ(source.size(), 53u);
    // The whole policy is compared, so any reordering or spacing change in the base policy shows
    // up here.
    EXPECT_EQ(ctx.content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " + source);
}

TEST(EmbeddedPage, WindowAndPackageConfiguration) {
    const auto ctx = embedded_app_context();
    EXPECT_EQ(ctx.scheme, "quirn");
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.title, "Quirn Support");
    EXPECT_EQ(ctx.window.width, 420);
    EXPECT_EQ(ctx.window.height, 640);
    EXPECT_EQ(ctx.window.min_width, 400);
    EXPECT_EQ(ctx.window.min_height, 560);
    EXPECT_TRUE(ctx.window.centered);
    EXPECT_TRUE(ctx.window.resizable);
    EXPECT_FALSE(ctx.window.maximizable);

    const auto info = package_info();
    EXPECT_EQ(info.product_name, "Quirn Support");
    // These values come from the version constants, so a version bump must update them too.
    EXPECT_EQ(info.version, "0.5.2");
    EXPECT_EQ(info.version_major, 0);
    EXPECT_EQ(info.version_minor, 5);
    EXPECT_EQ(info.version_patch, 2);
    EXPECT_EQ(info.package_name, "telk-support-client");
    EXPECT_FALSE(info.identifier.empty());
    EXPECT_TRUE(info.authors.empty());
    EXPECT_TRUE(info.description.empty());
}

TEST(EmbeddedPage, IconIsAPngOf256By256Rgba) {
    const auto ctx = embedded_app_context();
    ASSERT_TRUE(ctx.icon_png);
    const std::string& png = *ctx.icon_png;
    // 33 bytes are the 8-byte signature plus the IHDR chunk (4 length, 4 type, 13 data, 4 CRC),
    // enough for the reads below.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\0\0\0\x01\0", 8));  // 256 x 256
    EXPECT_EQ(png[24], 8);                                                 // 8 bits a channel
    EXPECT_EQ(png[25], 6);                                                 // RGBA
    // The IEND type sits 8 bytes from the end, ahead of its 4-byte CRC.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST(EmbeddedPage, ConcurrentFirstLookupsAgree) {
    const auto ctx = embedded_app_context();
    std::vector<std::thread> threads;
    std::vector<std::string_view> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own slot of `seen`, so no lock is needed; join ends all
        // writes before the checks.
        threads.emplace_back([&, i] { seen[i] = ctx.assets("/index.html")->body; });
    }
    for (auto& t : threads) t.join();
    // Equal data pointers show that every thread got the one cached body rather than its own
    // unpacking.
    for (auto s : seen) EXPECT_EQ(s.data(), seen[0].data());
}

// ---------------------------------------------------------------------------------------------
// The table with broken streams

TEST(AssetTable, CorruptStreamFallsBackToTheDocument) {
    const std::string doc = "<!doctype html><title>x</title>";
    const std::string doc_packed = pack(doc);
    const std::string css = "body { color: red }";
    const std::string css_packed = pack(css);
    // Brotli carries no checksum: a cut stream is what the decoder can tell apart.
    const std::string corrupt = css_packed.substr(0, css_packed.size() / 2);
    const EmbeddedFile files[] = {
        {"/index.html", bytes(doc_packed), doc.size()},
        {"/good.css", bytes(css_packed), css.size()},
        {"/corrupt.css", bytes(corrupt), css.size()},
        {"/short.css", bytes(css_packed), css.size() + 1},
        {"/long.css", bytes(css_packed), css.size() - 1},
        {"/empty.css", {}, css.size()},
    };
    const AssetTable table(files);
    EXPECT_EQ(table.lookup("/good.css")->body, css);
    EXPECT_EQ(table.lookup("/good.css")->mime, "text/css");
    // Every broken entry must come back as the document with its HTML type, never as empty or as
    // octet-stream.
    for (const char* path : {"/corrupt.css", "/short.css", "/long.css", "/empty.css"}) {
        const auto asset = table.lookup(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->body, doc) << path;
        EXPECT_EQ(asset->mime, "text/html") << path;
    }
}

TEST(AssetTable, UnusableDocumentGivesNothing) {
    const std::string junk = "not brotli at all";
    // The document's stream is junk, so both the direct path and the fallback fail.
    const EmbeddedFile files[] = {{"/index.html", bytes(junk), 100}};
    const AssetTable table(files);
    EXPECT_FALSE(table.lookup("/"));
    EXPECT_FALSE(table.lookup("/other"));
    // With no entries, both find calls return null.
    const AssetTable empty({});
    EXPECT_FALSE(empty.lookup("/"));
}

TEST(BrotliUnpack, EmptyTextRoundTrips) {
    const std::string packed = pack("");
    // The zero-size edge of brotli_unpack: an empty stream encoding must still pass the exact-size
    // check.
    const auto out = brotli_unpack(bytes(packed), 0);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
}

// ---------------------------------------------------------------------------------------------
// Policy extension

struct PolicyCase {
    // Used as the test name, so it must contain only letters, digits and '_'.
    std::string name;
    std::string policy;
    std::vector<std::string_view> sources;
    std::string expected;
};

class ExtendScriptSrc : public testing::TestWithParam<PolicyCase> {};

TEST_P(ExtendScriptSrc, AppendsToTheScriptDirectiveOnly) {
    EXPECT_EQ(extend_script_src(GetParam().policy, GetParam().sources), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtendScriptSrc,
    testing::Values(
        PolicyCase{"Product", "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'", {"'sha256-A'"},
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-A'"},
        PolicyCase{"TwoSources", "script-src 'self'", {"'sha256-A'", "'sha256-B'"}, "script-src 'self' 'sha256-A' 'sha256-B'"},
        PolicyCase{"NoSources", "default-src 'self'; script-src 'self'", {}, "default-src 'self'; script-src 'self'"},
        PolicyCase{"NoScriptDirective", "default-src 'self'", {"'sha256-A'"}, "default-src 'self'; script-src 'sha256-A'"},
        PolicyCase{"ScriptSrcElemUntouched", "script-src-elem 'self'; script-src 'none'", {"'sha256-A'"},
                   "script-src-elem 'self'; script-src 'none' 'sha256-A'"},
        PolicyCase{"UpperCaseAndSpacing", "default-src 'self' ;SCRIPT-SRC 'self';", {"'sha256-A'"},
                   "default-src 'self'; SCRIPT-SRC 'self' 'sha256-A'"}),
    [](const testing::TestParamInfo<PolicyCase>& p) { return p.param.name; });

TEST(MimeType, ByFileType) {
    EXPECT_EQ(mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("/assets/index-BBUUdS0r.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/assets/index-0TSWkUxw.css"), "text/css");
    // A name without a listed ending falls to the default type.
    EXPECT_EQ(mime_type_for("/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace quirn::app
