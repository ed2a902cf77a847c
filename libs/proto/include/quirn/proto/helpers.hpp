// Small helpers shared by the protocol's users.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quirn::proto {

// n bytes from a per-thread cryptographically secure generator, as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

// True for the connection-specific headers that a forwarder must not pass on
// (ASCII case-insensitive, exact name).
bool is_hop_by_hop_header(std::string_view name);

}  // namespace quirn::proto
