/*
 * Builds a throwaway two-level certificate chain in memory, a self-signed P-256 CA and a server
 * certificate signed by it, and returns both certificates and the server key as PEM text. Small
 * helpers generate a key, fill a certificate's common fields, add an extension with issuer and
 * subject as context, and encode to PEM. Each OpenSSL failure becomes an Error carrying the first
 * queued library error. make_test_pki must finish the CA, including its subject key identifier,
 * before it builds the leaf, whose authority key identifier is read from the CA.
 */
#include "quirn/relay_standin/test_pki.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quirn::relay_standin {

namespace {

// Adapts an OpenSSL free function to unique_ptr, so every handle is released on each early error
// return as well as on success.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports only the oldest queued OpenSSL error and then clears the queue, so stale entries cannot
// surface in a later failure; with an empty queue the text stays "unknown".
Error ssl_error(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "unknown";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return Error(buf).context(what);
}

Result<KeyPtr> new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return ssl_error("key generation failed");
    return key;
}

// Issuer and subject are set as context because extensions such as "hash" key identifiers and
// "keyid:always" are computed from them. The nodb form means no configuration database. The
// certificate stores its own copy of the extension, so ours is freed on return.
Result<void> add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return ssl_error("certificate extension failed");
    return ok();
}

// Fills in version, serial, validity, subject CN and public key only. The caller sets the issuer
// and signs. The version value 2 means X.509 v3, which extensions need.
Result<CertPtr> new_cert(const std::string& common_name, EVP_PKEY* key) {
    CertPtr cert(X509_new());
    if (!cert) return ssl_error("certificate allocation failed");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16-byte big-endian serial positive, since a set top bit would
    // encode a negative integer; for example a first byte 0xC3 becomes 0x43.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Valid from one hour in the past to 24 hours ahead, which tolerates small clock differences
    // between processes.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    if (X509_set_pubkey(cert.get(), key) != 1) return ssl_error("certificate key failed");
    return cert;
}

// Writes into a memory BIO and copies the bytes out before the BIO, which owns `data`, is freed.
Result<std::string> pem_of(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return ssl_error("certificate encoding failed");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return Result<std::string>(boost::system::in_place_value, data, static_cast<std::size_t>(n));
}

Result<std::string> pem_of(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The key is written unencrypted (no cipher, no password).
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return ssl_error("key encoding failed");
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return Result<std::string>(boost::system::in_place_value, data, static_cast<std::size_t>(n));
}

}  // namespace

Result<TestPki> make_test_pki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
    QUIRN_TRY(auto ca_key, new_key());
    QUIRN_TRY(auto ca, new_cert("Quirn Test CA", ca_key.get()));
    // Self-signed: the CA's issuer is its own subject, and add_ext gets the CA as both issuer and
    // subject.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    QUIRN_CHECK(add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE"));
    QUIRN_CHECK(add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
    // Must precede the leaf's "keyid:always" authority key identifier, which fails when the issuer
    // has no subject key identifier.
    QUIRN_CHECK(add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash"));
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) return ssl_error("signing failed");

    QUIRN_TRY(auto key, new_key());
    // The CN is the first DNS name, else the first IP address, else "relay-standin".
    const std::string cn = !dns_names.empty() ? dns_names.front()
                           : !ip_addresses.empty() ? ip_addresses.front()
                                                   : std::string("relay-standin");
    QUIRN_TRY(auto cert, new_cert(cn, key.get()));
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) QUIRN_CHECK(add_ext(cert.get(), ca.get(), NID_subject_alt_name, san));
    QUIRN_CHECK(add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE"));
    QUIRN_CHECK(add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature"));
    QUIRN_CHECK(add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth"));
    QUIRN_CHECK(add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always"));
    if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) return ssl_error("signing failed");

    TestPki out;
    QUIRN_TRY(out.ca_cert_pem, pem_of(ca.get()));
    QUIRN_TRY(out.server_cert_pem, pem_of(cert.get()));
    QUIRN_TRY(out.server_key_pem, pem_of(key.get()));
    return out;
}

Result<TestPki> make_loopback_pki() {
    // Covers the names a local client may dial: localhost, IPv4 and IPv6 loopback, and the
    // IPv4-mapped IPv6 loopback.
    return make_test_pki({"localhost"}, {"127.0.0.1", "::1", "::ffff:127.0.0.1"});
}

}  // namespace quirn::relay_standin
