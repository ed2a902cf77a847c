#include "quirn/net/trust_anchors.hpp"

#include "openssl_error.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quirn::trust_anchors {

namespace detail {
// Generated at build time from the root certificate files.
std::span<const std::string_view> builtin_roots();
}  // namespace detail

// The test hook: declared only in the test support header quirn/testing/trust_anchors.hpp.
Result<void> add_extra_anchor_pem(std::string_view pem);
void clear_extra_anchors();

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_reason() { return openssl_error::take("unknown openssl error"); }

// Every certificate of a PEM text, in order.
Result<std::vector<X509Ptr>> parse_pem(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) return Error("out of memory");
    std::vector<X509Ptr> out;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        out.push_back(std::move(cert));
    }
    // The loop ends on "no start line" at the end of the text; anything else is a broken certificate.
    const unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
        return Error(openssl_reason()).context("invalid certificate");
    }
    ERR_clear_error();
    if (out.empty()) return Error("no certificate in PEM text");
    return out;
}

struct Anchors {
    std::mutex mutex;  // "anchors lock": only around copies of the lists below
    std::vector<std::shared_ptr<X509>> builtin;
    std::vector<std::shared_ptr<X509>> extra;
    std::vector<std::string> extra_pem;  // the texts the extra certificates were read from
    bool loaded = false;
};

Anchors& anchors() {
    static Anchors a;
    return a;
}

std::shared_ptr<X509> share(X509Ptr p) { return std::shared_ptr<X509>(p.release(), X509Free{}); }

// The parsed compiled-in list; parsed once per process.
std::vector<std::shared_ptr<X509>> builtin_list() {
    auto& a = anchors();
    {
        std::lock_guard lock(a.mutex);
        if (a.loaded) return a.builtin;
    }
    std::vector<std::shared_ptr<X509>> parsed;
    for (std::string_view pem : detail::builtin_roots()) {
        auto certs = parse_pem(pem);
        if (!certs) continue;  // cannot happen for the generated list; a bad entry is simply not trusted
        for (auto& c : *certs) parsed.push_back(share(std::move(c)));
    }
    std::lock_guard lock(a.mutex);
    if (!a.loaded) {
        a.builtin = std::move(parsed);
        a.loaded = true;
    }
    return a.builtin;
}

}  // namespace

std::size_t builtin_count() { return detail::builtin_roots().size(); }

Result<void> add_extra_anchor_pem(std::string_view pem) {
    QUIRN_TRY(auto certs, parse_pem(pem));
    auto& a = anchors();
    std::lock_guard lock(a.mutex);
    for (auto& c : certs) a.extra.push_back(share(std::move(c)));
    a.extra_pem.emplace_back(pem);
    return ok();
}

void clear_extra_anchors() {
    auto& a = anchors();
    std::lock_guard lock(a.mutex);
    a.extra.clear();
    a.extra_pem.clear();
}

std::string pem_bundle() {
    std::string out;
    for (std::string_view pem : detail::builtin_roots()) {
        out.append(pem);
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
    }
    auto& a = anchors();
    std::lock_guard lock(a.mutex);
    for (const auto& pem : a.extra_pem) {
        out.append(pem);
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
    }
    return out;
}

Result<void> add_to_store(x509_store_st* store) {
    auto list = builtin_list();
    {
        auto& a = anchors();
        std::lock_guard lock(a.mutex);
        list.insert(list.end(), a.extra.begin(), a.extra.end());
    }
    for (const auto& cert : list) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            // The same certificate twice in the bundle is harmless.
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();
                continue;
            }
            return Error(openssl_reason()).context("failed adding trust anchor");
        }
    }
    return ok();
}

}  // namespace quirn::trust_anchors
