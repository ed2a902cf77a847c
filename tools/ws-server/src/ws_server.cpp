// The WebSocket server side: TLS, the upgrade request, its answer, and the plain requests a server answers itself.
// The accepted stream becomes a connection of quirn::net (quirn/net/detail/websocket_stream.hpp).
#include "quirn/ws_server/ws_server.hpp"

#include "quirn/net/detail/websocket_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <type_traits>

namespace quirn::ws_server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

// Completions yield an error tuple instead of throwing, so each failure can be turned into an
// Error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An upgrade request whose header exceeds 16384 bytes fails the read.
constexpr std::size_t kUpgradeHeaderLimit = 16384;

}  // namespace

// The context is held through a shared_ptr, so TLS connections handed it can keep it beyond the
// TlsServer.
class TlsServer {
public:
    explicit TlsServer(std::shared_ptr<ssl::context> context) : ctx(std::move(context)) {}
    std::shared_ptr<ssl::context> ctx;
};

Result<std::shared_ptr<const TlsServer>> make_tls_server(std::string_view cert_chain_pem, std::string_view key_pem) {
    // The crypto provider is installed before the context is built.
    websocket::install_crypto_provider();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    error_code ec;
    ctx->use_certificate_chain(asio::buffer(cert_chain_pem.data(), cert_chain_pem.size()), ec);
    if (ec) return Error(ec.message()).context("invalid certificate chain");
    ctx->use_private_key(asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
    if (ec) return Error(ec.message()).context("invalid private key");
    return std::shared_ptr<const TlsServer>(std::make_shared<TlsServer>(std::move(ctx)));
}

namespace {

template <class Stream>
asio::awaitable<bool> write_raw(Stream& stream, std::string bytes) {
    // Returns true only when all bytes were written without error.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
    co_return !ec;
}

// Reads one request header and then takes one of three ends: a plain request handed to `respond`,
// a refusal with an HTTP status, or a WebSocket handshake whose stream becomes a Connection.
// Stream is either the TCP socket or the TLS layer.
template <class Stream>
asio::awaitable<Result<ServerAccepted>> server_upgrade(Stream stream, std::shared_ptr<ssl::context> ctx,
                                                       websocket::Limits limits, AcceptDecision decide,
                                                       PlainResponder respond) {
    beast::flat_buffer buffer;
    // With an empty body, only the request header is parsed.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kUpgradeHeaderLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return Error(ec.message()).context("failed reading upgrade request");
    auto request = parser.release();
    UpgradeRequest info;
    info.target = std::string(request.target());
    info.headers = websocket::detail::header_list(request);
    info.is_upgrade = ws::is_upgrade(request);
    if (!info.is_upgrade && respond) {
        PlainRequest plain;
        plain.method = std::string(request.method_string());
        plain.target = info.target;
        plain.version = request.version();
        plain.headers = std::move(info.headers);
        // The writer refers to `stream` in this frame, so it is valid only while `respond` runs.
        RawWriter writer = [&stream](std::string bytes) { return write_raw(stream, std::move(bytes)); };
        co_await respond(std::move(plain), std::move(writer));
        error_code ignored;
        // After the answer, the TCP socket is shut down in both directions, and the accept ends
        // with an error rather than a Connection.
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
        co_return Error("answered plain request");
    }
    std::optional<unsigned> refuse;
    // A request that is not an upgrade and has no responder is refused with 400 before `decide` is
    // asked, so `decide` sees only upgrade requests. An empty `decide` accepts every upgrade.
    if (!info.is_upgrade) refuse = 400;
    else if (decide) refuse = decide(info);
    if (refuse) {
        // The refusal repeats the request's HTTP version, asks for the connection to close and has
        // an empty body.
        http::response<http::string_body> res{static_cast<http::status>(*refuse), request.version()};
        res.set(http::field::connection, "close");
        res.prepare_payload();
        co_await http::async_write(stream, res, kTuple);
        error_code ignored;
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
        co_return Error("refused with status " + std::to_string(*refuse));
    }
    // The handshake runs on a metered layer over the stream, with the limits applied before
    // accepting.
    ws::stream<websocket::detail::MeteredLayer<Stream>> w(std::move(stream));
    websocket::detail::apply_limits(w, limits);
    // Drops the Server header from the 101 answer.
    w.set_option(ws::stream_base::decorator([](ws::response_type& res) { res.erase(http::field::server); }));
    // Accepts using the request already parsed, so the handshake reads no further header.
    auto [aec] = co_await w.async_accept(request, kTuple);
    if (aec) co_return Error(aec.message()).context("websocket handshake failed");
    ServerAccepted out;
    out.request = std::move(info);
    // A plain TCP connection is started without a context, while a TLS one is handed the shared
    // context as well.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        out.connection = websocket::detail::start_connection(std::move(w), limits);
    } else {
        out.connection = websocket::detail::start_connection(std::move(w), std::move(ctx), limits);
    }
    co_return out;
}

}  // namespace

asio::awaitable<Result<ServerAccepted>> accept(tcp::socket socket, std::shared_ptr<const TlsServer> tls,
                                               websocket::Limits limits, AcceptDecision decide) {
    // An empty responder makes requests that are not upgrades end in the 400 refusal.
    PlainResponder none;
    co_return co_await accept(std::move(socket), std::move(tls), limits, std::move(decide), std::move(none));
}

asio::awaitable<Result<ServerAccepted>> accept(tcp::socket socket, std::shared_ptr<const TlsServer> tls,
                                               websocket::Limits limits, AcceptDecision decide,
                                               PlainResponder respond) {
    // Without a TLS setting, the upgrade runs over plain TCP.
    if (!tls) {
        co_return co_await server_upgrade(std::move(socket), nullptr, limits, std::move(decide), std::move(respond));
    }
    auto ctx = tls->ctx;
    using websocket::detail::TlsLayer;
    // The TLS handshake runs in the server role before any HTTP is read. A failed setup or
    // handshake ends the accept with that error.
    auto made = TlsLayer::make(std::move(socket), *ctx, TlsLayer::Role::Server);
    if (!made) co_return std::move(made).error();
    TlsLayer layer = std::move(*made);
    if (const auto ec = co_await layer.handshake()) co_return Error(ec.message()).context("TLS handshake failed");
    co_return co_await server_upgrade(std::move(layer), std::move(ctx), limits, std::move(decide), std::move(respond));
}

}  // namespace quirn::ws_server
