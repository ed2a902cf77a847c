/*
 * Encodes bytes as padded base64 and decodes it strictly, accepting only the canonical form. A
 * 256-entry table, built at compile time from the alphabet, maps each byte to its 6-bit value or
 * to kNone. Decode errors name the offending character and its offset.
 */
#include "quirn/base/base64.hpp"

#include <array>
#include <cstdint>

namespace quirn::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNone = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kNone;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return t;
}
constexpr auto kTable = make_table();

// A visible ASCII character is shown in quotes; anything else, space included, is shown as two hex
// digits, so a tab becomes byte 0x09.
std::string describe(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7F) return std::string("'") + c + "'";
    static constexpr std::string_view kHex = "0123456789abcdef";
    return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

Error at(std::string_view what, char c, std::size_t offset) {
    return Error(std::string(what) + " " + describe(c) + " at offset " + std::to_string(offset));
}

}  // namespace

std::string encode(std::string_view data) {
    std::string out;
    // Each started group of 3 bytes yields 4 characters, so 5 bytes reserve (5+2)/3*4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Packs three bytes into a 24-bit number and emits four 6-bit slices, starting from the
        // top.
        const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                                std::uint32_t{static_cast<unsigned char>(data[i + 2])};
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "="; e.g. "M"
    // packs to 0x4D0000 and encodes as "TQ==".
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{static_cast<unsigned char>(data[i])} << 16;
        if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> decode_strict(std::string_view text) {
    // The data characters run up to the first '='; only '=' may follow.
    std::size_t data_len = 0;
    while (data_len < text.size() && text[data_len] != '=') {
        if (kTable[static_cast<unsigned char>(text[data_len])] == kNone) {
            return at("invalid symbol", text[data_len], data_len);
        }
        ++data_len;
    }
    for (std::size_t i = data_len; i < text.size(); ++i) {
        if (text[i] != '=') return at("invalid symbol", text[i], i);
    }
    const std::size_t pad = text.size() - data_len;
    const std::size_t tail = data_len % 4;  // data characters of the last group
    // A last group of one character holds only 6 bits, less than a byte, so such a length never
    // decodes.
    if (tail == 1) return Error("invalid length: " + std::to_string(data_len) + " symbols");
    const std::size_t expected_pad = tail == 0 ? 0 : 4 - tail;
    // E.g. 6 data characters leave tail 2, so exactly two '=' must follow; a partial group with no
    // '=' is "missing padding", and any other count is "invalid padding".
    if (pad != expected_pad) {
        if (pad == 0) return Error("missing padding");
        return Error("invalid padding");
    }

    std::string out;
    // Reserves 3 bytes per full group plus room for a partial last group.
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        // Each character adds 6 bits, and a byte comes out whenever 8 or more are held; the 24-bit
        // mask drops bits that have already gone out.
        acc = ((acc << 6) | kTable[static_cast<unsigned char>(text[i])]) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Two or four bits of the last character carry no data; a canonical encoding leaves them zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // E.g. "TR==" yields 'M', but the last four bits of 'R' are not zero, so it is rejected.
        return at("invalid last symbol", text[data_len - 1], data_len - 1);
    }
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace quirn::base64
