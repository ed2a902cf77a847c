#include "quirn/proto/helpers.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quirn::proto {

namespace {

// One generator per thread: OpenSSL's private DRBG is per thread and seeded from the operating
// system. A thread that cannot seed it cannot make secrets; that is fatal, never a fallback.
void fill_random(unsigned char* out, std::size_t n) {
    while (n > 0) {
        const int chunk = static_cast<int>(n > (1u << 20) ? (1u << 20) : n);
        if (RAND_priv_bytes(out, chunk) != 1) std::abort();
        out += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
}

}  // namespace

std::string random_hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    if (n == 0) return out;
    std::vector<unsigned char> bytes(n);
    fill_random(bytes.data(), n);
    out.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

bool is_hop_by_hop_header(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kHopByHop = {
        "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
        "trailer",    "trailers",   "transfer-encoding",  "upgrade"};
    if (name.empty() || name.size() > 19) return false;
    std::array<char, 19> folded{};
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view lower(folded.data(), name.size());
    for (auto h : kHopByHop)
        if (lower == h) return true;
    return false;
}

}  // namespace quirn::proto
