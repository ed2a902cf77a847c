// The supporter gateway (the stand-in relay's only Beast code): browsers, curl and benchmarks act as the supporter
// through it.
#include "gateway.hpp"

#include "quirn/proto/heads.hpp"
#include "quirn/net/chunk_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

namespace quirn::relay_standin::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using proto::Frame;
using proto::FrameKind;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64u << 10;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string status_line(unsigned status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

asio::awaitable<bool> write_all(tcp::socket& s, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
    co_return !ec;
}

// A short answer of the gateway's own.
asio::awaitable<bool> simple_answer(tcp::socket& s, unsigned status, std::string_view text,
                                    std::string_view extra_headers = {}, bool close = false) {
    std::string raw = status_line(status) + "content-type: text/plain; charset=utf-8\r\ncontent-length: " +
                      std::to_string(text.size()) + "\r\n" + std::string(extra_headers) +
                      (close ? "connection: close\r\n" : "") + "\r\n" + std::string(text);
    co_return co_await write_all(s, raw);
}

// A sibling coroutine on the same strand that the caller can cancel and wait for.
struct Sibling {
    explicit Sibling(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::cancellation_signal signal;
    asio::steady_timer wake;
    bool done = false;

    asio::awaitable<void> wait() {
        while (!done) {
            auto [ec] = co_await wake.async_wait(kTuple);
            (void)ec;
        }
    }
};

template <class Aw>
std::shared_ptr<Sibling> spawn_sibling(const asio::any_io_executor& ex, Aw aw) {
    auto run = std::make_shared<Sibling>(ex);
    asio::co_spawn(ex, std::move(aw), asio::bind_cancellation_slot(run->signal.slot(), [run](std::exception_ptr) {
                       run->done = true;
                       run->wake.cancel();
                   }));
    return run;
}

std::vector<std::string> offered_subprotocols(const http::fields& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) {
        if (f.name() != http::field::sec_websocket_protocol) continue;
        std::string_view list(f.value().data(), f.value().size());
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) out.emplace_back(item);
        }
    }
    return out;
}

}  // namespace

struct Gateway::Impl : std::enable_shared_from_this<Gateway::Impl> {
    std::shared_ptr<GatewayHost> host;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
    std::uint16_t port = 0;
    std::thread thread;
    std::promise<void> ran_out;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<tcp::socket>> sockets;  // open supporter connections, closed on stop
    std::vector<std::weak_ptr<ws::stream<tcp::socket>>> websockets;

    asio::awaitable<bool> send(Frame f) {
        auto sending = host->send_to_client(std::move(f));
        co_return co_await std::move(sending);
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> g) {
        for (;;) {
            auto sock = std::make_shared<tcp::socket>(asio::make_strand(*g->io));
            auto [ec] = co_await g->acceptor->async_accept(*sock, kTuple);
            if (ec) {
                if (g->stopping) co_return;
                continue;
            }
            error_code ignored;
            sock->set_option(tcp::no_delay(true), ignored);
            {
                std::lock_guard lock(g->mutex);
                std::erase_if(g->sockets, [](const auto& w) { return w.expired(); });
                g->sockets.push_back(sock);
            }
            asio::co_spawn(sock->get_executor(), serve(g, sock), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<Impl> g, std::shared_ptr<tcp::socket> sock) {
        beast::flat_buffer buffer;
        buffer.reserve(kReadChunk);  // Beast reads no more than fits without growing
        for (;;) {
            http::request_parser<http::buffer_body> parser;
            parser.header_limit(64u << 10);
            parser.body_limit(boost::none);
            auto [ec, n] = co_await http::async_read_header(*sock, buffer, parser, kTuple);
            if (ec) co_return;
            const auto& req = parser.get();
            const std::string target(req.target());
            const auto prefix = g->host->viewer_path();
            if (!prefix) {
                co_await simple_answer(*sock, 503, "no support session\n", {}, true);
                co_return;
            }
            if (target == *prefix) {
                co_await simple_answer(*sock, 308, "", "location: " + *prefix + "/\r\n", true);
                co_return;
            }
            if (target.compare(0, prefix->size() + 1, *prefix + "/") != 0) {
                co_await simple_answer(*sock, 404, "not a path of this session\n", {}, true);
                co_return;
            }
            std::string path = target.substr(prefix->size());
            if (ws::is_upgrade(req)) {
                http::request<http::empty_body> upgrade;
                upgrade.base() = req.base();
                co_await serve_ws(g, sock, std::move(upgrade), std::move(path));
                co_return;
            }
            const bool keep = co_await serve_http(g, *sock, buffer, parser, std::move(path));
            if (!keep) {
                error_code ignored;
                sock->shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
    }

    // One HTTP request as one stream; whether the connection can take the next request.
    static asio::awaitable<bool> serve_http(std::shared_ptr<Impl> g, tcp::socket& sock, beast::flat_buffer& buffer,
                                            http::request_parser<http::buffer_body>& parser, std::string path) {
        const auto& req = parser.get();
        const bool is_head = req.method() == http::verb::head;
        const bool keep_alive = req.keep_alive();
        proto::HttpRequestHead head;
        head.method = std::string(req.method_string());
        head.path_and_query = std::move(path);
        for (const auto& f : req) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

        auto [id, rx] = g->host->router.open();
        struct RouteGuard {
            GatewayHost& host;
            std::uint32_t id;
            ~RouteGuard() { host.router.close(id); }
        } route_guard{*g->host, id};

        auto opening = Frame::json(FrameKind::HttpHead, id, head);
        if (!opening) co_return false;
        const bool opened = co_await g->send(std::move(*opening));
        if (!opened) {
            co_await simple_answer(sock, 502, "no client connected\n", {}, true);
            co_return false;
        }

        // The request body, streamed as it arrives.
        while (!parser.is_done()) {
            auto chunk = chunk_pool::take(kReadChunk);
            parser.get().body().data = chunk.get();
            parser.get().body().size = kReadChunk;
            auto [ec, n] = co_await http::async_read_some(sock, buffer, parser, kTuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                auto abort = Frame{FrameKind::StreamError, id, Bytes::copy_of("supporter request failed")};
                co_await g->send(std::move(abort));
                co_return false;
            }
            const std::size_t got = kReadChunk - parser.get().body().size;
            if (got == 0) continue;
            auto data = Frame{FrameKind::Data, id, Bytes::adopt(std::move(chunk), got)};
            const bool sent = co_await g->send(std::move(data));
            if (!sent) co_return false;
        }
        auto end = Frame{FrameKind::End, id, Bytes()};
        co_await g->send(std::move(end));

        // The answer.
        auto first = co_await rx.recv();
        if (!first) {
            co_await simple_answer(sock, 502, "stream ended without answer\n", {}, true);
            co_return false;
        }
        if (first->kind == FrameKind::StreamError) {
            const std::string text = "stream error: " + std::string(first->payload.view()) + "\n";
            co_await simple_answer(sock, 502, text, {}, !keep_alive);
            co_return keep_alive;
        }
        if (first->kind != FrameKind::HttpResponse) co_return false;
        auto answer = first->decode_json<proto::HttpResponseHead>();
        if (!answer) {
            co_await simple_answer(sock, 502, "unreadable answer head\n", {}, true);
            co_return false;
        }
        bool has_length = false;
        std::string raw = status_line(answer->status);
        for (const auto& [name, value] : answer->headers) {
            if (lower(name) == "content-length") has_length = true;
            raw += name + ": " + value + "\r\n";
        }
        const bool no_body = is_head || answer->status < 200 || answer->status == 204 || answer->status == 304;
        const bool chunked = !has_length && !no_body;
        if (chunked) raw += "transfer-encoding: chunked\r\n";
        if (!keep_alive) raw += "connection: close\r\n";
        raw += "\r\n";
        if (!co_await write_all(sock, raw)) co_return false;

        for (;;) {
            auto f = co_await rx.recv();
            if (!f || f->kind == FrameKind::StreamError) co_return false;  // cut off: the supporter sees it
            if (f->kind == FrameKind::End) break;
            if (f->kind != FrameKind::Data || f->payload.empty() || no_body) continue;
            error_code ec;
            if (chunked) {
                char size_line[24];
                const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", f->payload.size());
                const std::array<asio::const_buffer, 3> parts{
                    asio::buffer(size_line, static_cast<std::size_t>(len)),
                    asio::buffer(f->payload.data(), f->payload.size()), asio::buffer("\r\n", 2)};
                std::tie(ec, std::ignore) = co_await asio::async_write(sock, parts, kTuple);
            } else {
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(sock, asio::buffer(f->payload.data(), f->payload.size()), kTuple);
            }
            if (ec) {
                auto abort = Frame{FrameKind::StreamError, id, Bytes::copy_of("supporter went away")};
                co_await g->send(std::move(abort));
                co_return false;
            }
        }
        if (chunked && !co_await write_all(sock, "0\r\n\r\n")) co_return false;
        co_return keep_alive;
    }

    // One WebSocket upgrade as one stream.
    static asio::awaitable<void> serve_ws(std::shared_ptr<Impl> g, std::shared_ptr<tcp::socket> sock,
                                          http::request<http::empty_body> req, std::string path) {
        proto::WsOpenHead head{std::move(path), offered_subprotocols(req)};
        auto [id, rx] = g->host->router.open();
        struct RouteGuard {
            GatewayHost& host;
            std::uint32_t id;
            ~RouteGuard() { host.router.close(id); }
        } route_guard{*g->host, id};

        auto opening = Frame::json(FrameKind::WsOpen, id, head);
        if (!opening) co_return;
        const bool opened = co_await g->send(std::move(*opening));
        if (!opened) {
            co_await simple_answer(*sock, 502, "no client connected\n", {}, true);
            co_return;
        }
        auto first = co_await rx.recv();
        if (!first || first->kind != FrameKind::WsOpened) {
            std::string text = first && first->kind == FrameKind::StreamError
                                   ? "stream error: " + std::string(first->payload.view()) + "\n"
                                   : std::string("stream ended without answer\n");
            co_await simple_answer(*sock, 502, text, {}, true);
            co_return;
        }
        auto accepted_head = first->decode_json<proto::WsOpenedHead>();
        std::optional<std::string> subprotocol;
        if (accepted_head) subprotocol = accepted_head->subprotocol;

        auto stream = std::make_shared<ws::stream<tcp::socket>>(std::move(*sock));
        {
            std::lock_guard lock(g->mutex);
            std::erase_if(g->websockets, [](const auto& w) { return w.expired(); });
            g->websockets.push_back(stream);
        }
        stream->set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
        stream->read_message_max(64u << 20);
        stream->auto_fragment(false);
        stream->set_option(ws::stream_base::decorator([subprotocol](ws::response_type& res) {
            res.erase(http::field::server);
            if (subprotocol) res.set(http::field::sec_websocket_protocol, *subprotocol);
        }));
        auto [aec] = co_await stream->async_accept(req, kTuple);
        if (aec) {
            auto abort = Frame{FrameKind::StreamError, id, Bytes::copy_of("supporter handshake failed")};
            co_await g->send(std::move(abort));
            co_return;
        }

        auto closing_from_engine = std::make_shared<bool>(false);
        const auto ex = co_await asio::this_coro::executor;
        auto reader = spawn_sibling(ex, from_supporter(g, stream, id, closing_from_engine));

        // The client's frames to the supporter.
        for (;;) {
            auto f = co_await rx.recv();
            if (!f) break;
            error_code ec;
            if (f->kind == FrameKind::WsText || f->kind == FrameKind::WsBinary) {
                stream->text(f->kind == FrameKind::WsText);
                std::tie(ec, std::ignore) =
                    co_await stream->async_write(asio::buffer(f->payload.data(), f->payload.size()), kTuple);
                if (ec) break;
                continue;
            }
            if (f->kind == FrameKind::WsClose || f->kind == FrameKind::StreamError) {
                ws::close_reason reason;
                if (f->kind == FrameKind::StreamError) {
                    reason = ws::close_reason(ws::close_code::internal_error);
                } else if (auto p = f->decode_json<proto::WsClosePayload>()) {
                    reason.code = p->code;
                    reason.reason = p->reason.substr(0, 123);
                }
                *closing_from_engine = true;
                std::tie(ec) = co_await stream->async_close(reason, kTuple);
                break;
            }
        }
        if (!reader->done) {
            if (!*closing_from_engine) {
                *closing_from_engine = true;
                ws::close_reason going(ws::close_code::going_away);
                co_await stream->async_close(going, kTuple);
            }
            co_await reader->wait();
        }
    }

    static asio::awaitable<void> from_supporter(std::shared_ptr<Impl> g, std::shared_ptr<ws::stream<tcp::socket>> stream,
                                                std::uint32_t id, std::shared_ptr<bool> closing_from_engine) {
        for (;;) {
            beast::flat_buffer buf;
            auto [ec, n] = co_await stream->async_read(buf, kTuple);
            if (*closing_from_engine) break;
            if (ec == ws::error::closed) {
                const auto& r = stream->reason();
                Bytes payload;
                if (r.code != ws::close_code::none) {
                    const proto::WsClosePayload p{static_cast<std::uint16_t>(r.code),
                                                  std::string(r.reason.data(), r.reason.size())};
                    payload = Bytes::from(json::write(p));
                }
                auto close = Frame{FrameKind::WsClose, id, std::move(payload)};
                co_await g->send(std::move(close));
                break;
            }
            if (ec) {
                auto abort = Frame{FrameKind::StreamError, id, Bytes::copy_of("supporter websocket failed")};
                co_await g->send(std::move(abort));
                break;
            }
            const auto data = buf.data();
            std::string bytes(static_cast<const char*>(data.data()), data.size());
            auto message = Frame{stream->got_text() ? FrameKind::WsText : FrameKind::WsBinary, id,
                                 Bytes::from(std::move(bytes))};
            const bool sent = co_await g->send(std::move(message));
            if (!sent) break;
        }
        // The engine's answer to a close the supporter started is not needed: the socket is done.
        g->host->router.close(id);
    }
};

Result<std::unique_ptr<Gateway>> Gateway::start(std::shared_ptr<GatewayHost> host, std::uint16_t port) {
    auto impl = std::make_shared<Impl>();
    impl->host = std::move(host);
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    impl->acceptor->open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor->bind(endpoint, ec);
    if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(ec.message()).context("gateway cannot listen");
    impl->port = impl->acceptor->local_endpoint().port();
    asio::co_spawn(*impl->io, Impl::accept_loop(impl), asio::detached);
    impl->thread = std::thread([g = impl.get()] {
        g->io->run();
        g->ran_out.set_value();
    });
    return std::unique_ptr<Gateway>(new Gateway(std::move(impl)));
}

Gateway::~Gateway() {
    auto g = impl_;
    g->stopping = true;
    asio::post(*g->io, [g] {
        error_code ignored;
        g->acceptor->close(ignored);
    });
    {
        std::lock_guard lock(g->mutex);
        for (auto& w : g->sockets) {
            if (auto s = w.lock()) {
                asio::post(s->get_executor(), [s] {
                    error_code ignored;
                    s->shutdown(tcp::socket::shutdown_both, ignored);
                    s->close(ignored);
                });
            }
        }
        for (auto& w : g->websockets) {
            if (auto s = w.lock()) {
                asio::post(s->get_executor(), [s] {
                    error_code ignored;
                    beast::get_lowest_layer(*s).close(ignored);
                });
            }
        }
    }
    g->host->router.close_all();
    if (g->ran_out.get_future().wait_for(std::chrono::seconds(3)) != std::future_status::ready) g->io->stop();
    g->thread.join();
    // Whatever never finished is destroyed with the context, and with it the references it held.
    g->acceptor.reset();
    g->io.reset();
}

std::uint16_t Gateway::port() const { return impl_->port; }

}  // namespace quirn::relay_standin::detail
