// Small text and environment helpers shared by the modules of this library.
#pragma once

#include "quirn/base/utf8.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::text {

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

// The variable's value when it is set and valid UTF-8.
inline std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace quirn::text
