// The update server's answer: a signed envelope around the manifest of the current release.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quirn::updater {

// One downloadable package.
struct UpdateArtifact {
    std::string filename;  // its ending selects the unpacking
    std::string url;
    std::string sha256;  // hexadecimal
    std::uint64_t size = 0;

    friend bool operator==(const UpdateArtifact&, const UpdateArtifact&) = default;
};
QUIRN_RECORD(UpdateArtifact, (filename, url, sha256, size))

// The release the server offers; the text inside the envelope's payload.
struct UpdateManifest {
    std::string version;
    std::string released_at;  // "" when missing
    std::string notes;        // "" when missing
    std::map<std::string, UpdateArtifact> artifacts;  // by platform key; a repeated key replaces the earlier entry

    friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};
QUIRN_RECORD(UpdateManifest, (version, released_at, notes, artifacts))
constexpr bool json_has_default(const UpdateManifest*, std::string_view field) {
    return field == "released_at" || field == "notes";
}

// The whole answer body: the manifest as JSON text and the Base64 of its 64-byte Ed25519 signature.
struct SignedManifestEnvelope {
    std::string payload;
    std::string signature;
};
QUIRN_RECORD(SignedManifestEnvelope, (payload, signature))

// Reads the envelope, checks the Ed25519 signature over the payload's exact bytes (after JSON unescaping) with the
// Base64 key text, and only then reads the payload as the manifest. Each failure has its German message over the
// reader's or decoder's own one.
Result<UpdateManifest> verify_manifest_envelope(std::string_view body, std::string_view public_key_b64);

}  // namespace quirn::updater
