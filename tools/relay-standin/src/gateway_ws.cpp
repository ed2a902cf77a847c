// The supporter gateway's WebSocket side: an upgrade under the viewer path as one stream to the client.
#include "gateway_ws.hpp"

#include "quirn/proto/heads.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <optional>

namespace quirn::relay_standin::detail {

namespace {

// Without permessage-deflate support compiled in: the gateway never offers it.
using WsStream = ws::stream<tcp::socket, false>;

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

asio::awaitable<void> from_supporter(std::shared_ptr<Gateway::Impl> g, std::shared_ptr<WsStream> stream,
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

// The engine's acceptance of the upgrade.
struct EngineAccept {
    std::optional<std::string> subprotocol;  // the one the engine picked, if any
};

// Waits for the engine's answer to the upgrade; nullopt when it refused or the stream ended, which the supporter is
// told with a 502.
asio::awaitable<std::optional<EngineAccept>> await_engine_accept(tcp::socket& sock, GatewayStream& stream) {
    auto first = co_await stream.rx.recv();
    if (!first || first->kind != FrameKind::WsOpened) {
        std::string text = first && first->kind == FrameKind::StreamError
                               ? "stream error: " + std::string(first->payload.view()) + "\n"
                               : std::string("stream ended without answer\n");
        co_await simple_answer(sock, 502, text, {}, true);
        co_return std::nullopt;
    }
    auto accepted_head = first->decode_json<proto::WsOpenedHead>();
    EngineAccept accept;
    if (accepted_head) accept.subprotocol = accepted_head->subprotocol;
    co_return accept;
}

// Turns the supporter's connection into a WebSocket, closed on the gateway's stop, and answers the upgrade; nullptr
// when the handshake failed (the client is told).
asio::awaitable<std::shared_ptr<WsStream>> accept_supporter(Gateway::Impl& g, tcp::socket& sock,
                                                            const http::request<http::empty_body>& req,
                                                            std::optional<std::string> subprotocol, std::uint32_t id) {
    auto stream = std::make_shared<WsStream>(std::move(sock));
    {
        std::lock_guard lock(g.mutex);
        std::erase_if(g.websockets, [](const auto& w) { return w.expired(); });
        g.websockets.push_back(std::shared_ptr<tcp::socket>(stream, &stream->next_layer()));
    }
    stream->set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    stream->read_message_max(64u << 20);
    stream->auto_fragment(false);
    stream->set_option(ws::stream_base::decorator([subprotocol](ws::response_type& res) {
        res.erase(http::field::server);
        if (subprotocol) res.set(http::field::sec_websocket_protocol, *subprotocol);
    }));
    // The handshake answer is a few hundred bytes, written synchronously once the socket can take them; Beast's
    // asynchronous HTTP writer would be the largest part of this file's compiled code. A failed wait shows up as
    // a failed handshake.
    auto [wait_ec] = co_await stream->next_layer().async_wait(tcp::socket::wait_write, kTuple);
    (void)wait_ec;
    error_code aec;
    stream->accept(req, aec);
    if (aec) {
        auto abort = Frame{FrameKind::StreamError, id, Bytes::copy_of("supporter handshake failed")};
        co_await g.send(std::move(abort));
        co_return nullptr;
    }
    co_return stream;
}

// The client's frames to the supporter, until the stream ends, the client closes it or the supporter is gone.
asio::awaitable<void> to_supporter(WsStream& ws_stream, GatewayStream& stream, bool& closing_from_engine) {
    for (;;) {
        auto f = co_await stream.rx.recv();
        if (!f) break;
        error_code ec;
        if (f->kind == FrameKind::WsText || f->kind == FrameKind::WsBinary) {
            ws_stream.text(f->kind == FrameKind::WsText);
            std::tie(ec, std::ignore) =
                co_await ws_stream.async_write(asio::buffer(f->payload.data(), f->payload.size()), kTuple);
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
            closing_from_engine = true;
            std::tie(ec) = co_await ws_stream.async_close(reason, kTuple);
            break;
        }
    }
}

}  // namespace

// One WebSocket upgrade as one stream.
asio::awaitable<void> serve_ws(std::shared_ptr<Gateway::Impl> g, std::shared_ptr<tcp::socket> sock,
                               http::request<http::empty_body> req, std::string path) {
    proto::WsOpenHead head{std::move(path), offered_subprotocols(req)};
    GatewayStream route(*g->host);
    auto opening = Frame::json(FrameKind::WsOpen, route.id, head);
    if (!co_await open_stream(*g, *sock, std::move(opening))) co_return;
    auto accepted = co_await await_engine_accept(*sock, route);
    if (!accepted) co_return;
    auto stream = co_await accept_supporter(*g, *sock, req, std::move(accepted->subprotocol), route.id);
    if (!stream) co_return;

    auto closing_from_engine = std::make_shared<bool>(false);
    const auto ex = co_await asio::this_coro::executor;
    auto reader = spawn_sibling(ex, from_supporter(g, stream, route.id, closing_from_engine));
    co_await to_supporter(*stream, route, *closing_from_engine);
    if (!reader->done) {
        if (!*closing_from_engine) {
            *closing_from_engine = true;
            ws::close_reason going(ws::close_code::going_away);
            co_await stream->async_close(going, kTuple);
        }
        co_await reader->wait();
    }
}

}  // namespace quirn::relay_standin::detail
