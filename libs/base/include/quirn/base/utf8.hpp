// UTF-8 helpers: validation, lossy repair, scalar-value iteration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quirn::utf8 {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t valid_prefix_len(std::string_view s);

bool is_valid(std::string_view s);

// Replaces every maximal invalid subsequence with U+FFFD; valid text comes back unchanged.
std::string make_valid(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t cp);

// Decodes the scalar value at `pos` of a valid UTF-8 string and advances `pos` past it.
char32_t next(std::string_view s, std::size_t& pos);

// Unicode White_Space property.
bool is_whitespace(char32_t cp);

}  // namespace quirn::utf8
