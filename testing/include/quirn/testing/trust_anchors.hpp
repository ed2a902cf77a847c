// Test hook of the compiled-in root certificates: tests that run their own certificate authority
// make TLS configurations trust it. Defined in libs/net (trust_anchors.cpp) but declared only here,
// so product code cannot reach it.
#pragma once

#include "quirn/base/error.hpp"

#include <string_view>

namespace quirn::trust_anchors {

// Adds a certificate (PEM, one or more) that every TLS configuration built afterwards trusts as well.
Result<void> add_extra_anchor_pem(std::string_view pem);

// Forgets the certificates added by add_extra_anchor_pem.
void clear_extra_anchors();

}  // namespace quirn::trust_anchors
