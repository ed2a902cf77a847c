// The root certificates that TLS connections to the relay are checked against.
//
// The list is compiled into the program at build time from Debian's copy of the Mozilla root
// program; the operating system's certificate store is never consulted.
#pragma once

#include "quirn/base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

// OpenSSL's store type, kept opaque here.
struct x509_store_st;

namespace quirn::trust_anchors {

// How many root certificates were compiled in.
std::size_t builtin_count();

// Adds the compiled-in roots to `store` (and, in tests, the authorities added through the test
// hook in quirn/testing/trust_anchors.hpp).
Result<void> add_to_store(x509_store_st* store);

// The same roots as one PEM text (the compiled-in roots, then the test hook's), for TLS libraries that take a
// bundle in memory.
std::string pem_bundle();

}  // namespace quirn::trust_anchors
