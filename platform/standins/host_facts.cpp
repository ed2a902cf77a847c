#include "host_facts.hpp"

#include "quirn/base/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace quirn::platform::standin {

namespace {

// Blanks, tabs and line ends at both ends of a line.
std::string_view trim(std::string_view s) { return text::trim_ascii(s, " \t\n\r"); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string> hardware_uuid_from_machine_id(std::string_view text) {
    const std::string_view id = trim(text);
    // Exactly 32 hex digits after trimming. "0123456789abcdef0123456789abcdef\n" gives
    // 01234567-89AB-CDEF-0123-456789ABCDEF, with dashes inserted before indices 8, 12, 16 and 20.
    if (id.size() != 32) return std::nullopt;
    std::string uuid;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (!is_hex(id[i])) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
        uuid += upper(id[i]);
    }
    return uuid;
}

std::optional<std::string> os_release_version(std::string_view text) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A last line without a newline is still read, then the text is emptied.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with("VERSION_ID=")) continue;
        line.remove_prefix(11);
        // One matching pair of quotes is stripped, and a backslash keeps the next character:
        // VERSION_ID="22.04" gives 22.04 and \" gives a quote. A trailing lone backslash stays.
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
            line = line.substr(1, line.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        // Scanning continues, so the last VERSION_ID line wins, and an empty one clears an earlier
        // value.
        found = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    return found;
}

std::optional<std::string> bundle_executable(std::string_view info_plist) {
    constexpr std::string_view key = "<key>CFBundleExecutable</key>";
    const auto at = info_plist.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    // Only the key's first occurrence counts. White space before <string> is allowed, and XML
    // entities are not decoded.
    std::string_view rest = trim(info_plist.substr(at + key.size()));
    constexpr std::string_view open = "<string>";
    if (!rest.starts_with(open)) return std::nullopt;
    rest.remove_prefix(open.size());
    const auto end = rest.find("</string>");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(rest.substr(0, end));
    // A slash is refused, so the name stays a single path component.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> read_small_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> chunk{};
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // An interrupted read is retried. Zero marks the end and any other error fails.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
        // More than 65536 bytes fails: a file of exactly 65536 bytes is returned, while one of
        // 65537 gives nullopt.
        if (text.size() > 65536) {
            failed = true;
            break;
        }
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return text;
}

}  // namespace quirn::platform::standin
