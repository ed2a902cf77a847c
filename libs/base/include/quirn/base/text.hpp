// Small text and environment helpers.
#pragma once

#include "quirn/base/utf8.hpp"

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::text {

// ASCII white space: blank, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\f\v";

// Removes the bytes of `set` (ASCII white space unless given) from both ends; other bytes, valid UTF-8 or not,
// count as text. Unlike trim, Unicode white space such as U+00A0 stays.
constexpr std::string_view trim_ascii(std::string_view s, std::string_view set = kAsciiWhitespace) {
    const auto first = s.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(set);
    return s.substr(first, last - first + 1);
}

// Removes Unicode white space from both ends; bytes that are not valid UTF-8 count as text.
inline std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = 0;  // end of the last character that is not white space
    std::size_t pos = 0;
    bool seen_text = false;
    while (pos < s.size()) {
        const std::size_t len = utf8::valid_prefix_len(s.substr(pos));
        bool space = false;
        if (len > 0) {
            std::size_t p = pos;
            space = utf8::is_whitespace(utf8::next(s, p));
        }
        const std::size_t step = len > 0 ? len : 1;
        if (!space) {
            if (!seen_text) begin = pos;
            seen_text = true;
            end = pos + step;
        }
        pos += step;
    }
    return seen_text ? s.substr(begin, end - begin) : std::string_view{};
}

// A-Z to a-z; every other byte stays.
constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower_ascii(c);
    return out;
}

// Equal when A-Z and a-z are taken as the same (header names, URL schemes, policy directives).
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

// "…" (U+2026) in UTF-8.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// `s` cut to at most `max_chars` characters: a longer text keeps its first `max_chars - 1` characters followed by
// "…" (U+2026), so the result never has more than `max_chars` characters. A cut never splits a UTF-8 sequence;
// a byte that is not UTF-8 counts as one character.
inline std::string truncate_chars(std::string_view s, std::size_t max_chars) {
    if (s.size() <= max_chars) return std::string(s);  // no more characters than bytes
    std::size_t pos = 0;
    std::size_t count = 0;
    std::size_t keep = 0;  // bytes of the first max_chars - 1 characters
    while (pos < s.size()) {
        if (count + 1 == max_chars) keep = pos;
        if (count == max_chars) {
            if (max_chars == 0) return {};
            return std::string(s.substr(0, keep)) + std::string(kEllipsis);
        }
        const std::size_t len = utf8::valid_prefix_len(s.substr(pos));
        pos += len > 0 ? len : 1;
        ++count;
    }
    return std::string(s);
}

// `s` made safe for one line of the diagnostic log, for text that comes from outside (the relay, a peer): line
// feed, carriage return and tab become \n, \r and \t, other C0 controls, DEL and bytes that are not UTF-8 become
// \xHH, the C1 controls and the line and paragraph separators U+2028 and U+2029 become \uHHHH, and "\" becomes
// "\\", so such text can neither start a line of its own nor pass for an escape. Other text stays as it is.
inline std::string escape_for_log(std::string_view s) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            ++pos;
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
            continue;
        }
        const std::size_t len = utf8::valid_prefix_len(s.substr(pos));
        if (len == 0) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++pos;
            continue;
        }
        std::size_t p = pos;
        const char32_t cp = utf8::next(s, p);
        if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        } else {
            out.append(s.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

// The variable's value when it is set and valid UTF-8.
inline std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace quirn::text
