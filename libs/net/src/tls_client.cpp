/*
 * Sets up the client side of TLS on OpenSSL through Asio: a context that demands TLS 1.2 or newer
 * and verifies peers against the trust anchors, a per-connection check on the name the peer
 * certificate must carry, and a readable reason for a failed handshake. The context is made first,
 * expect_server_name then works on each SSL handle made from it, and handshake_failure reads that
 * handle once the handshake has ended.
 */
#include "tls_client.hpp"

#include "openssl_error.hpp"

#include "quirn/net/trust_anchors.hpp"
#include "quirn/net/websocket.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

namespace quirn::websocket {

namespace ssl = boost::asio::ssl;

namespace {

std::string openssl_error_text() { return openssl_error::take("unknown TLS error"); }

}  // namespace

Result<std::shared_ptr<ssl::context>> detail::client_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
        return Error(openssl_error_text()).context("failed setting up TLS");
    }
    // The anchors go into this context's own certificate store, which the verify_peer mode set
    // next checks the peer's chain against.
    QUIRN_CHECK(context(trust_anchors::add_to_store(SSL_CTX_get_cert_store(native)), "failed setting up TLS"));
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

Result<void> detail::expect_server_name(SSL* handle, const std::string& server_name) {
    boost::system::error_code addr_ec;
    const auto address = boost::asio::ip::make_address(server_name, addr_ec);
    if (!addr_ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address.to_string().c_str()) != 1) {
            return Error(openssl_error_text()).context("failed setting up TLS");
        }
    } else if (SSL_set_tlsext_host_name(handle, server_name.c_str()) != 1 ||
               SSL_set1_host(handle, server_name.c_str()) != 1) {
        return Error(openssl_error_text()).context("failed setting up TLS");
    }
    return ok();
}

std::string detail::handshake_failure(const boost::system::error_code& ec, SSL* handle) {
    // Any result other than X509_V_OK means certificate verification failed, so the certificate is
    // named as the cause ahead of the transport error.
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
        return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify);
    }
    return ec.message();
}

// OpenSSL's library setup runs once per process, however many threads call this.
void install_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

}  // namespace quirn::websocket
