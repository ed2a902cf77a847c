// Standard Base64 (RFC 4648, alphabet with '+' and '/', '=' padding).
#pragma once

#include "quirn/base/error.hpp"

#include <string>
#include <string_view>

namespace quirn::base64 {

// The padded standard form of `data`.
std::string encode(std::string_view data);

// Decodes the canonical padded standard form and nothing else: every character must be of the alphabet, the '='
// padding must be present and exact, and the bits of the last character that carry no data must be zero. White
// space anywhere, the URL-safe alphabet and missing padding are refused. The error says what was wrong and where.
Result<std::string> decode_strict(std::string_view text);

}  // namespace quirn::base64
