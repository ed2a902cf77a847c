/*
 * Produces Ed25519 keys, signatures and signed manifest envelopes through OpenSSL's EVP interface.
 * Keys travel as PEM text. read_private_key turns PEM into an owned EVP_PKEY and refuses other key
 * types, and describe turns a key back into unencrypted PEM plus the Base64 of its raw public key.
 * sign parses the PEM again on each call, and sign_manifest wraps the payload with its Base64
 * signature in the JSON envelope of updater::SignedManifestEnvelope. Each OpenSSL failure becomes
 * an Error that carries the first queued OpenSSL message.
 */
#include "quirn/update_signing/update_signing.hpp"

#include "quirn/base/base64.hpp"
#include "quirn/updater/manifest.hpp"
#include "update_test_key.hpp"  // generated

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace quirn::update_signing {

namespace {

// These deleters free each OpenSSL object with its own free function when its unique_ptr goes out
// of scope, on error returns too.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the oldest queued OpenSSL error and empties the queue, so a later failure never reports a
// stale one. With nothing queued, the message is just `what`.
Error openssl_error(std::string what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        what += ": ";
        what += text;
    }
    return Error(std::move(what));
}

Result<Pkey> read_private_key(std::string_view pem) {
    // A read-only memory BIO over the PEM text. The key is parsed only if the BIO was created.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return openssl_error("unreadable private key");
    // A PEM that holds any other key type is refused here.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error("not an ed25519 private key");
    return key;
}

Result<KeyPair> describe(const Pkey& key) {
    KeyPair pair;
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // Writes the key with no cipher and no passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return openssl_error("cannot write private key");
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    pair.private_key_pem.assign(data, static_cast<std::size_t>(len));

    // An Ed25519 public key is 32 raw bytes, and the string keeps whatever length OpenSSL reports.
    std::string raw(32, '\0');
    std::size_t raw_len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &raw_len) != 1) {
        return openssl_error("cannot read public key");
    }
    raw.resize(raw_len);
    pair.public_key_b64 = base64::encode(raw);
    return pair;
}

}  // namespace

Result<KeyPair> generate_key_pair() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return openssl_error("cannot generate key");
    return describe(key);
}

Result<KeyPair> test_key_pair() {
    // Both the key file path and the expected public key come from the generated header.
    std::ifstream in{std::string(kTestPrivateKeyPath), std::ios::binary};
    if (!in) return Error("cannot read test key " + std::string(kTestPrivateKeyPath));
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    QUIRN_TRY(const auto key, read_private_key(pem));
    QUIRN_TRY(auto pair, describe(key));
    // The file's key must still match the public key recorded when the build was configured.
    if (pair.public_key_b64 != kTestPublicKey) return Error("test key changed since the build was configured");
    return pair;
}

bool built_in_key_is_test_key() { return kBuiltInKeyIsTestKey; }

Result<std::string> sign(std::string_view message, std::string_view private_key_pem) {
    QUIRN_TRY(const auto key, read_private_key(private_key_pem));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t len = signature.size();
    // Ed25519 signs in one pass with no separate digest. The digest argument is therefore null,
    // and EVP_DigestSign takes the whole message at once.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        return openssl_error("signing failed");
    }
    signature.resize(len);
    return Result<std::string>(boost::system::in_place_value, std::move(signature));
}

Result<std::string> sign_manifest(std::string_view payload, std::string_view private_key_pem) {
    QUIRN_TRY(const auto signature, sign(payload, private_key_pem));
    // The payload goes into the envelope unchanged beside the Base64 signature, so the signature
    // covers exactly the bytes a reader finds in payload.
    const updater::SignedManifestEnvelope envelope{std::string(payload), base64::encode(signature)};
    return Result<std::string>(boost::system::in_place_value, json::write(envelope));
}

}  // namespace quirn::update_signing
