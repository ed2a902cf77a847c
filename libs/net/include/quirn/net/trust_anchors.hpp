// The root certificates that TLS connections to the relay are checked against.
//
// The list is compiled into the program from the distribution's root bundle at build time; the
// operating system's certificate store is never consulted.
#pragma once

#include "quirn/base/error.hpp"

#include <cstddef>
#include <string_view>

// OpenSSL's store type, kept opaque here.
struct x509_store_st;

namespace quirn::trust_anchors {

// How many root certificates were compiled in.
std::size_t builtin_count();

// Adds a certificate (PEM, one or more) that every TLS configuration built afterwards trusts as
// well. For tests that run their own certificate authority; the product never calls it.
Result<void> add_extra_anchor_pem(std::string_view pem);

// Forgets the certificates added by add_extra_anchor_pem.
void clear_extra_anchors();

// Adds the compiled-in roots and the extra anchors to `store`.
Result<void> add_to_store(x509_store_st* store);

}  // namespace quirn::trust_anchors
