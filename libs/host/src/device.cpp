/*
 * Gives this computer a stable device identifier. A value set through set_device_id_override wins.
 * Otherwise load_or_create_device_id computes one on the first call and caches it in process-wide
 * cells for every later call. The computation hashes the IOPlatformUUID from ioreg together with a
 * fixed label and the platform name, so the same machine gets the same identifier each time. When
 * ioreg yields nothing, it reads the persisted device-id file; when that also fails, it makes a
 * random identifier and tries to persist it.
 */
#include "quirn/host/device.hpp"
#include "quirn/host/detail/device.hpp"

#include "quirn/base/utf8.hpp"
#include "quirn/platform/files.hpp"
#include "quirn/platform/process.hpp"
#include "quirn/platform/tools.hpp"
#include "quirn/proto/helpers.hpp"
#include "quirn/base/text.hpp"

#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace quirn::device {

namespace {

namespace fs = std::filesystem;
using text::trim;

// Hashed in front of every derivation. Never change it: every derived identifier depends on it.
constexpr std::string_view kHashLabel = "quirn-support/device-id/v1.0";
// Any change to the label that alters its length stops the build here.
static_assert(kHashLabel.size() == 28);

// Hashed between the label and the fingerprint, so it is part of every derived identifier just
// like the label.
constexpr std::string_view kPlatform = "macos";

// Two caches, each with its own lock. Setting an override never waits for a running computation,
// because the override lock is never held while computing.
struct Cells {
    std::mutex override_mutex;
    std::optional<std::string> override_id;  // guarded by override_mutex
    // Held while the identifier is computed, so later callers wait for the first one's result.
    std::mutex computed_mutex;
    std::optional<std::string> computed_id;  // guarded by computed_mutex
};

// Function-local static: it is built on first use, its initialisation is thread-safe, and it is
// shared by every caller in the process.
Cells& cells() {
    static Cells c;
    return c;
}

// Returns nullopt when ioreg cannot be run or exits unsuccessfully. The output is made valid UTF-8
// before it is parsed.
std::optional<std::string> hardware_fingerprint() {
    const std::vector<std::string> argv{platform::tool_program(platform::Tool::Ioreg), "-rd1", "-c",
                                        "IOPlatformExpertDevice"};
    auto run = platform::run_capture(argv);
    if (!run || !run->success()) return std::nullopt;
    return detail::parse_platform_uuid(utf8::make_valid(run->out));
}

// Returns nullopt both for a file that cannot be read and for content that parse_device_id_file
// rejects.
std::optional<std::string> read_device_id_file(const fs::path& path) {
    const auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    return detail::parse_device_id_file(*text);
}

bool write_device_id_file(const fs::path& path, const std::string& id) {
    // Folders made here are mode 0700 whatever the file-creation mask, so the file can always be written into them.
    if (!platform::create_owner_folders(path.parent_path())) return false;
    return platform::write_file(path, id + "\n", platform::Flush::No, platform::Access::OwnerOnly).has_value();
}

}  // namespace

namespace detail {

// Accepts 16 to 64 ASCII letters, digits, '-' or '_'. A derived 32-hex-digit identifier passes; a
// 15-character value, or any value containing a space, fails.
bool is_valid_device_id(std::string_view id) {
    if (id.size() < 16 || id.size() > 64) return false;
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// Invalid UTF-8 is rejected before trimming. The trim removes the trailing newline that
// write_device_id_file appends.
std::optional<std::string> parse_device_id_file(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    const std::string_view id = trim(text);
    if (!is_valid_device_id(id)) return std::nullopt;
    return std::string(id);
}

}  // namespace detail

// The first valid value wins. Invalid values and every later call leave the override as it is.
void set_device_id_override(std::string_view value) {
    const std::string_view trimmed = trim(value);
    if (!detail::is_valid_device_id(trimmed)) return;
    auto& c = cells();
    std::lock_guard lock(c.override_mutex);
    if (!c.override_id) c.override_id = std::string(trimmed);
}

// An override is returned before the cache is consulted. Holding computed_mutex during the
// computation means that callers arriving at the same time run compute_device_id only once.
std::string load_or_create_device_id() {
    auto& c = cells();
    {
        std::lock_guard lock(c.override_mutex);
        if (c.override_id) return *c.override_id;
    }
    std::lock_guard lock(c.computed_mutex);
    if (!c.computed_id) c.computed_id = detail::compute_device_id();
    return *c.computed_id;
}

namespace detail {

// The fingerprint is trimmed and ASCII-lowercased first, so " ABC " and "abc" give the same
// identifier. The hash covers label, NUL, platform, NUL, fingerprint; the result is the first 16
// digest bytes as 32 lowercase hex digits.
std::string derive_device_id(std::string_view platform_name, std::string_view fingerprint) {
    std::string prepared(trim(fingerprint));
    for (char& ch : prepared)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');

    std::string input;
    input.reserve(kHashLabel.size() + platform_name.size() + prepared.size() + 2);
    input.append(kHashLabel);
    // The NUL separators keep the parts apart: platform "mac" with fingerprint "osX" cannot hash
    // like platform "macos" with fingerprint "X".
    input.push_back('\0');
    input.append(platform_name);
    input.push_back('\0');
    input.append(prepared);

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    // The loop below reads 16 digest bytes, so a digest that is missing or shorter than that ends
    // the process.
    if (EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha256(), nullptr) != 1 ||
        digest_len < 16)
        std::abort();  // SHA-256 is always available in OpenSSL 3; without it nothing here can work

    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    // Each byte becomes two digits, high nibble first: byte 0xA3 becomes "a3".
    for (std::size_t i = 0; i < 16; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0xF];
    }
    return out;
}

// Empty when HOME is unset. In that case the fallback reads no file and persists nothing, so a
// fresh random identifier is made in each process.
std::vector<fs::path> candidate_paths() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return {};
    return {fs::path(home) / "Library" / "Application Support" / "Quirn Support" / "device-id"};
}

// Scans line by line for the quoted key, takes the text after the next '=', strips blanks and
// quotes, and returns the first value of at least 16 characters. For example, `"IOPlatformUUID" =
// "XXXX…"` gives the unquoted XXXX… part.
std::optional<std::string> parse_platform_uuid(std::string_view output) {
    static constexpr std::string_view kKey = "\"IOPlatformUUID\"";
    while (!output.empty()) {
        const auto newline = output.find('\n');
        std::string_view line = output.substr(0, newline);
        output = newline == std::string_view::npos ? std::string_view{} : output.substr(newline + 1);
        // Handles CRLF line endings.
        if (line.ends_with('\r')) line.remove_suffix(1);

        const auto key = line.find(kKey);
        if (key == std::string_view::npos) continue;
        std::string_view rest = line.substr(key + kKey.size());
        // If the key appears twice on one line, only the text before its second occurrence belongs
        // to the first.
        rest = rest.substr(0, rest.find(kKey));

        const auto eq = rest.find('=');
        if (eq == std::string_view::npos) continue;
        rest = rest.substr(eq + 1);
        // Stops at a further '=', so a following pair on the same line does not run into the
        // value.
        rest = rest.substr(0, rest.find('='));

        rest = trim(rest);
        while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
        rest = trim(rest);
        // Shorter values are skipped, and the search goes on with the next line.
        if (rest.size() >= 16) return std::string(rest);
    }
    return std::nullopt;
}

std::string compute_device_id() {
    if (const auto fingerprint = hardware_fingerprint()) {
        std::string id = derive_device_id(kPlatform, *fingerprint);
        // Only the first 8 characters are logged.
        spdlog::debug("derived deterministic hardware device ID device_id_prefix={}", id.substr(0, 8));
        return id;
    }
    spdlog::warn("hardware fingerprint unavailable; falling back to persisted device-id file");

    const auto paths = candidate_paths();
    for (const auto& path : paths)
        if (auto id = read_device_id_file(path)) return *id;

    std::string id = proto::random_hex(16);
    // Stops at the first path that takes the file. If none does, the identifier is still returned,
    // but it is not persisted.
    for (const auto& path : paths)
        if (write_device_id_file(path, id)) break;
    return id;
}

// Clears both cells, so the next load computes again and a new override can be set.
void reset_device_id_cells_for_testing() {
    auto& c = cells();
    {
        std::lock_guard lock(c.override_mutex);
        c.override_id.reset();
    }
    std::lock_guard lock(c.computed_mutex);
    c.computed_id.reset();
}

}  // namespace detail
}  // namespace quirn::device
