/*
 * Verifies a signed update manifest. The body is read as an envelope holding a payload string and
 * a base64 signature. The public key and the signature are decoded strictly and must be exactly 32
 * and 64 bytes, the raw Ed25519 sizes. Only once the Ed25519 signature over the exact payload
 * bytes checks out is the payload parsed as the manifest, so every manifest field comes from
 * signed text.
 */
#include "quirn/updater/manifest.hpp"

#include "quirn/base/base64.hpp"
#include "quirn/base/text.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace quirn::updater {

namespace {

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kSignatureLength = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Returns true only when the key loads, the context is allocated and verification returns 1. Any
// failure, whether a malformed key or a wrong signature, gives plain false with no distinction.
// Ed25519 is one-shot, so EVP_DigestVerify is called with no digest rather than update and final
// steps.
bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    ERR_clear_error();  // a refused signature leaves entries in this thread's queue
    return ok;
}

}  // namespace

Result<UpdateManifest> verify_manifest_envelope(std::string_view body, std::string_view public_key_b64) {
    auto envelope = json::read<SignedManifestEnvelope>(body);
    if (!envelope) return std::move(envelope).error().context("Ungültiges Update-Manifest-Format");

    // Surrounding whitespace, such as a trailing newline, is trimmed before the strict decode.
    auto key = base64::decode_strict(text::trim(public_key_b64));
    if (!key) return std::move(key).error().context("Ungültiger Update-Public-Key");
    if (key->size() != kKeyLength) return Error("Update-Public-Key hat ungültige Länge");

    auto signature = base64::decode_strict(text::trim(envelope->signature));
    if (!signature) return std::move(signature).error().context("Ungültige Update-Signatur (Base64)");
    if (signature->size() != kSignatureLength) return Error("Update-Signatur hat ungültige Länge");

    if (!ed25519_verify(*key, *signature, envelope->payload)) {
        return Error("Update-Signaturprüfung fehlgeschlagen (Ed25519)");
    }

    // The parse uses the same string the signature covered, not a re-serialized form.
    auto manifest = json::read<UpdateManifest>(envelope->payload);
    if (!manifest) return std::move(manifest).error().context("Signierte Update-Nutzdaten konnten nicht geparst werden");
    return manifest;
}

}  // namespace quirn::updater
