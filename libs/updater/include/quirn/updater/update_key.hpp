// The key that update manifests must be signed with.
#pragma once

#include <string_view>

namespace quirn::updater {

// The built-in Ed25519 public key as 44 characters of standard Base64; chosen at configure time
// (QUIRN_UPDATE_PUBLIC_KEY, docs/updates.md).
std::string_view update_public_key_b64();

}  // namespace quirn::updater
