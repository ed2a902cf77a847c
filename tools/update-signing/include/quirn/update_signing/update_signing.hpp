// Signing update manifests as the update server does, for the tests and the stand-in relay; never part of the
// program, whose build carries only the public half of a key.
#pragma once

#include "quirn/base/error.hpp"

#include <string>
#include <string_view>

namespace quirn::update_signing {

struct KeyPair {
    std::string private_key_pem;  // PKCS#8 PEM
    std::string public_key_b64;   // the raw 32-byte public key, standard Base64
};

// A fresh Ed25519 key pair.
Result<KeyPair> generate_key_pair();

// The build folder's test key pair. The program checks manifests against its public half when
// built_in_key_is_test_key() is true (a tree that builds the tests and sets no key of its own).
Result<KeyPair> test_key_pair();
bool built_in_key_is_test_key();

// The 64-byte Ed25519 signature of `message`.
Result<std::string> sign(std::string_view message, std::string_view private_key_pem);

// The update server's answer for a manifest text: {"payload":<the text>,"signature":<Base64 of its signature>}.
Result<std::string> sign_manifest(std::string_view payload, std::string_view private_key_pem);

}  // namespace quirn::update_signing
