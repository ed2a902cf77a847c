// Opening the relay WebSocket, directly or through an HTTP CONNECT proxy. The rules without a connection (URLs,
// proxy choice, the CONNECT answer) are in proxy_rules.cpp.
#include "quirn/net/proxy_connect.hpp"

#include "quirn/base/async/oneshot.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <spdlog/spdlog.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace quirn::proxy_connect {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Unsent bytes the relay connection's socket takes before a write waits. Without a bound the kernel's send buffer
// grows to megabytes during a bulk answer, and every frame of another stream (a small answer, a heartbeat) waits
// behind all of it. The tunnel's writer later sets it from the rate it measures (websocket::Sender::limit_unsent).
constexpr int kRelayUnsentLimit = 128 << 10;

// Low delay on the relay connection: no Nagle, and a bounded amount of unsent data in the kernel.
void tune_relay_socket(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
#if defined(TCP_NOTSENT_LOWAT)
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kRelayUnsentLimit),
                      ignored);
#endif
}

using SocketPtr = std::unique_ptr<tcp::socket>;
using Endpoints = std::vector<tcp::endpoint>;

// The name lookup on a thread of its own. A lookup cannot be cancelled (getaddrinfo blocks until the resolver
// gives up), so the waiting side must be able to leave it: a time limit or a stop ends this wait at once, and the
// abandoned thread ends with the lookup later. The thread owns the lookup and the oneshot's sending end, and touches
// the runtime only through the send: the answer reaches a waiting receive through its context's gate, so an answer
// that comes while or after that context ends touches nothing of it, and one whose receive went finds it gone.
asio::awaitable<Result<Endpoints>> look_up(std::string host, std::uint16_t port, NameLookup lookup) {
    auto [tx, rx] = async::make_oneshot<Result<Endpoints>>();
    try {
        std::thread([tx = std::move(tx), host = std::move(host), port, lookup = std::move(lookup)]() mutable {
            Result<Endpoints> found = Error("name lookup failed");
            try {
                found = lookup ? lookup(host, port) : system_name_lookup(host, port);
            } catch (const std::exception& e) {
                found = Error(e.what());
            }
            tx.send(std::move(found));
        }).detach();
    } catch (const std::system_error& e) {
        co_return Error(std::string("could not start the name lookup: ") + e.what());
    }
    auto answer = co_await rx.recv();
    if (!answer) co_return Error("name lookup ended without an answer");
    co_return std::move(*answer);
}

// Name lookup and TCP connect to the addresses in order until one accepts.
asio::awaitable<Result<SocketPtr>> tcp_connect(std::string host, std::uint16_t port, NameLookup lookup) {
    auto ex = co_await asio::this_coro::executor;
    auto looking_up = look_up(std::move(host), port, std::move(lookup));
    auto found = co_await std::move(looking_up);
    if (!found) co_return std::move(found).error();
    const Endpoints endpoints = std::move(*found);
    if (endpoints.empty()) co_return Error("could not resolve to any address");
    auto socket = std::make_unique<tcp::socket>(websocket::fresh_strand(ex));
    auto [cec, endpoint] = co_await asio::async_connect(*socket, endpoints, kTuple);
    if (cec) co_return Error(cec.message());
    co_return socket;
}

asio::awaitable<Result<std::size_t>> write_all(tcp::socket& socket, std::string request) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
    if (ec) co_return Error(ec.message());
    co_return n;
}

// The CONNECT answer header, one byte per read, so the relay's bytes after it stay in the connection.
asio::awaitable<Result<std::string>> read_connect_answer(tcp::socket& socket) {
    std::string head;
    head.reserve(512);
    char byte = 0;
    for (;;) {
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), kTuple);
        if (ec == asio::error::eof) co_return Error("HTTP proxy closed connection during CONNECT handshake");
        if (ec) co_return Error(ec.message());
        head.push_back(byte);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) co_return Result<std::string>(boost::system::in_place_value, std::move(head));
        if (head.size() >= kMaxConnectResponseHeader) {
            co_return Error("HTTP proxy response header exceeded " + std::to_string(kMaxConnectResponseHeader) +
                            " bytes");
        }
    }
}

asio::awaitable<Result<tcp::socket>> http_connect(urls::url proxy, std::string host, std::uint16_t port,
                                                 Timing timing, NameLookup lookup);

struct OpenState {
    bool tunnel_ready = false;  // the CONNECT tunnel stands; later failures are handshake failures
};

asio::awaitable<Result<Opened>> open(urls::url url, std::string redacted, websocket::Limits limits, Timing timing,
                                     NameLookup lookup, std::shared_ptr<OpenState> state) {
    const bool secure = url.scheme() == "wss";
    const std::uint16_t port = effective_port(url);
    websocket::ClientRequest request;
    request.host = std::string(url.encoded_host_and_port());
    request.target = std::string(url.encoded_target());
    if (request.target.empty() || request.target.front() != '/') request.target.insert(0, "/");
    std::optional<websocket::TlsClient> tls;
    if (secure) tls = websocket::TlsClient{std::string(url.host_address())};

    auto proxy = resolve_proxy_for_url(url);
    if (!proxy) {
        auto failed = [&redacted](Error e) { return std::move(e).context("failed to connect to relay " + redacted); };
        auto connecting = tcp_connect(std::string(url.host_address()), port, std::move(lookup));
        auto socket = co_await std::move(connecting);
        if (!socket) co_return failed(std::move(socket).error());
        tune_relay_socket(**socket);
        auto ws = co_await websocket::connect(std::move(**socket), std::move(tls), std::move(request), limits);
        if (!ws) co_return failed(std::move(ws).error());
        co_return Opened{std::move(ws->connection), std::move(ws->response)};
    }

    if (!url.has_authority() || url.encoded_host().empty()) co_return Error("relay url missing host for proxy CONNECT");
    if (port == 0) co_return Error("relay url missing port for proxy CONNECT");
    const std::string host(url.encoded_host());
    spdlog::info("connecting outbound tunnel via HTTP CONNECT proxy proxy={} target={}:{}", redacted_proxy(*proxy),
                 host, port);
    auto tunnelling = http_connect(*proxy, host, port, timing, std::move(lookup));
    auto socket = co_await std::move(tunnelling);
    if (!socket) co_return std::move(socket).error();
    state->tunnel_ready = true;
    tune_relay_socket(*socket);
    auto ws = co_await websocket::connect(std::move(*socket), std::move(tls), std::move(request), limits);
    if (!ws) co_return std::move(ws).error().context("failed websocket/TLS handshake through proxy to " + redacted);
    co_return Opened{std::move(ws->connection), std::move(ws->response)};
}

}  // namespace

Result<std::vector<tcp::endpoint>> system_name_lookup(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return Error(ec.message());
    std::vector<tcp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
}

asio::awaitable<Result<tcp::socket>> establish_http_connect(urls::url proxy, std::string host, std::uint16_t port,
                                                            Timing timing) {
    return http_connect(std::move(proxy), std::move(host), port, timing, NameLookup());
}

namespace {

asio::awaitable<Result<tcp::socket>> http_connect(urls::url proxy, std::string host, std::uint16_t port,
                                                 Timing timing, NameLookup lookup) {
    if (!proxy.has_authority() || proxy.encoded_host().empty()) co_return Error("proxy url missing host");
    const std::string proxy_host(proxy.host_address());
    const std::uint16_t proxy_port = effective_port(proxy);

    auto connecting = tcp_connect(proxy_host, proxy_port, std::move(lookup));
    auto connected = co_await async::with_timeout(std::move(connecting), timing.proxy_connect);
    if (!connected) co_return Error("timed out connecting to HTTP proxy");
    if (!*connected) {
        co_return std::move(*connected).error().context("failed connecting to HTTP proxy " +
                                                        std::string(proxy.encoded_host()) + ":" +
                                                        std::to_string(proxy_port));
    }
    SocketPtr socket = std::move(**connected);

    const std::string target = (host.find(':') != std::string::npos && !host.starts_with('['))
                                   ? "[" + host + "]:" + std::to_string(port)
                                   : host + ":" + std::to_string(port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: Keep-Alive\r\n";
    const std::string user(proxy.encoded_user());
    const std::string password(proxy.has_password() ? std::string(proxy.encoded_password()) : std::string());
    if (!user.empty() || !password.empty()) {
        request += "Proxy-Authorization: Basic " + base64::encode(user + ":" + password) + "\r\n";
    }
    request += "\r\n";

    auto written = co_await async::with_timeout(write_all(*socket, std::move(request)), timing.connect_write);
    if (!written) co_return Error("timed out writing HTTP CONNECT request");
    if (!*written) co_return std::move(*written).error();

    auto answer = co_await async::with_timeout(read_connect_answer(*socket), timing.connect_read);
    if (!answer) co_return Error("timed out reading HTTP CONNECT response");
    if (!*answer) co_return std::move(*answer).error();

    auto accepted = check_connect_answer(**answer, target);
    if (!accepted) co_return std::move(accepted).error();
    co_return std::move(*socket);
}

}  // namespace

asio::awaitable<Result<Opened>> connect_ws_maybe_via_proxy(std::string url_text, websocket::Limits limits,
                                                           Timing timing) {
    return connect_ws_maybe_via_proxy(std::move(url_text), limits, timing, NameLookup());
}

asio::awaitable<Result<Opened>> connect_ws_maybe_via_proxy(std::string url_text, websocket::Limits limits,
                                                           Timing timing, NameLookup lookup) {
    const std::string redacted = redact_url_text(url_text);
    auto url = parse_absolute_url(url_text);
    if (!url) co_return std::move(url).error().context("invalid ws url: " + redacted);
    websocket::install_crypto_provider();
    auto state = std::make_shared<OpenState>();
    auto opening = open(std::move(*url), redacted, limits, timing, std::move(lookup), state);
    auto opened = co_await async::with_timeout(std::move(opening), timing.open_limit);
    if (opened) co_return std::move(*opened);
    Error expired("timed out opening the connection");
    if (state->tunnel_ready) co_return std::move(expired).context("failed websocket/TLS handshake through proxy to " +
                                                                  redacted);
    co_return std::move(expired).context("failed to connect to relay " + redacted);
}

}  // namespace quirn::proxy_connect
