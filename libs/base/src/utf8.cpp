/*
 * Checks, repairs, encodes and decodes UTF-8 byte strings. sequence_len is the shared core: from
 * the lead byte it picks how many continuation bytes must follow. For E0, ED, F0 and F4 it narrows
 * the range of the first continuation byte, which rejects overlong forms, surrogates and values
 * above the Unicode maximum. It reports a bad start as a negative length. is_valid and make_valid
 * walk a string with it; make_valid copies good sequences and swaps each invalid subpart for one
 * fixed three-byte sequence. append and next convert between code points and bytes, and next
 * checks nothing itself.
 */
#include "quirn/base/utf8.hpp"

namespace quirn::utf8 {

namespace {

// Length of the well-formed sequence starting at s[0] (Unicode table 3-7), or the length of
// the maximal invalid subpart as a negative number (at least -1).
int sequence_len(std::string_view s) {
    // b(0) reads without a size check, so callers pass a non-empty view; later indices are checked
    // against s.size() in the loop first.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    // lo and hi bound only the first continuation byte; the later ones always use the plain 80..BF
    // range.
    unsigned char lo = 0x80, hi = 0xBF;
    int need = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Bytes 80..C1 and F5..FF never start a sequence, so the invalid subpart is that single
        // byte.
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        // Example: E2 82 at the end of input passes i=1 and runs out at i=2, returning -2, so the
        // truncated pair counts as one invalid subpart.
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const unsigned char x = b(static_cast<std::size_t>(i));
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        // Example: E0 80 fails at i=1 because 80 is below the raised bound A0, returning -1; only
        // the lead byte is consumed and 80 is measured again on its own.
        if (x < l || x > h) return -i;
    }
    return need + 1;
}

}  // namespace

// Looks at the first sequence only: its length in bytes (1 to 4), or 0 for empty input or an
// invalid start.
std::size_t valid_prefix_len(std::string_view s) {
    if (s.empty()) return 0;
    const int n = sequence_len(s);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII bytes skip the full sequence check.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const int n = sequence_len(s.substr(i));
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string make_valid(std::string_view s) {
    // Well-formed input is returned as a plain copy.
    if (is_valid(s)) return std::string(s);
    std::string out;
    // The 8 extra bytes leave room for a few replacements, since each one can be longer than the
    // bytes it stands for.
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        const int n = sequence_len(s.substr(i));
        if (n > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            // -n is at least 1, so every step consumes input and the loop ends.
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// Picks the length by magnitude: 0xE9 is below 0x800 and becomes C3 A9 (0xC0|3, 0x80|0x29). No
// range check is made on cp.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char32_t next(std::string_view s, std::size_t& pos) {
    // There are no bounds or continuation checks, so pos must start a complete well-formed
    // sequence; the lead byte alone picks the length.
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + k])); };
    const char32_t c = b(0);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        len = 1;
    } else if (c < 0xE0) {
        cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
        len = 2;
    } else if (c < 0xF0) {
        cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        len = 3;
    } else {
        cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        len = 4;
    }
    pos += len;
    return cp;
}

bool is_whitespace(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range adds 0x2000..0x200A, which the case labels leave out.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace quirn::utf8
