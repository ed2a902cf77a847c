#include "quirn/net/trust_anchors.hpp"

#include "quirn/relay_standin/test_pki.hpp"
#include "quirn/testing/trust_anchors.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace quirn::trust_anchors {
namespace {

namespace fs = std::filesystem;

// Debian's copy of the Mozilla root program: the only certificates the program may trust. Authorities an
// administrator added to this machine (/usr/local/share/ca-certificates) must not be compiled in.
const fs::path kMozillaRoots = "/usr/share/ca-certificates/mozilla";

std::string der(X509* cert) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    if (n <= 0) return {};
    std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return bytes;
}

// The DER form of every certificate in every *.crt file of `dir`.
std::set<std::string> certificates_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".crt") continue;
        std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(entry.path().c_str(), "rb"), &std::fclose);
        if (!file) continue;
        while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
            out.insert(der(cert));
            X509_free(cert);
        }
    }
    return out;
}

// The DER form of every certificate that add_to_store puts into a fresh store.
std::set<std::string> certificates_in_store() {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    EXPECT_TRUE(add_to_store(store.get()));
    std::set<std::string> out;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert != nullptr) out.insert(der(cert));
    }
    return out;
}

TEST(TrustAnchors, CompiledListIsExactlyTheMozillaRootSet) {
    if (!fs::is_directory(kMozillaRoots)) GTEST_SKIP() << "no " << kMozillaRoots;
    clear_extra_anchors();
    const auto expected = certificates_in(kMozillaRoots);
    ASSERT_GT(expected.size(), 100u);
    const auto compiled = certificates_in_store();
    std::size_t foreign = 0;
    for (const auto& c : compiled) foreign += expected.count(c) == 0 ? 1 : 0;
    EXPECT_EQ(foreign, 0u) << "certificates compiled in that are not in the Mozilla set";
    EXPECT_EQ(compiled.size(), expected.size());
    EXPECT_EQ(builtin_count(), expected.size());
}

// The DER form of every certificate in a PEM text.
std::set<std::string> certificates_in_pem(const std::string& pem) {
    std::set<std::string> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        out.insert(der(cert));
        X509_free(cert);
    }
    return out;
}

// The bundle handed to libcurl holds what a TLS store gets: the compiled-in roots and, while added, a test authority.
TEST(TrustAnchors, PemBundleHoldsTheStoreCertificatesAndTheTestAuthority) {
    clear_extra_anchors();
    const auto builtin = certificates_in_pem(pem_bundle());
    EXPECT_EQ(builtin, certificates_in_store());

    auto pki = relay_standin::make_loopback_pki();
    ASSERT_TRUE(pki);
    const auto test_ca = certificates_in_pem(pki->ca_cert_pem);
    ASSERT_EQ(test_ca.size(), 1u);
    ASSERT_TRUE(add_extra_anchor_pem(pki->ca_cert_pem));
    const auto with_test_ca = certificates_in_pem(pem_bundle());
    const auto store_with_test_ca = certificates_in_store();
    clear_extra_anchors();
    EXPECT_EQ(with_test_ca.size(), builtin.size() + 1);
    EXPECT_EQ(with_test_ca.count(*test_ca.begin()), 1u);
    EXPECT_EQ(with_test_ca, store_with_test_ca);

    EXPECT_EQ(certificates_in_pem(pem_bundle()), builtin) << "cleared test authorities stay out of the bundle";
}

}  // namespace
}  // namespace quirn::trust_anchors
