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

// The variable's value when it is set and valid UTF-8.
inline std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace quirn::text
