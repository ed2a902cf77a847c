// The stand-in relay's side of a client connection: the accept loop, the upgrade (or a plain request's scripted
// answer), the registration as the test scripted it, and the frames that follow.
#include "relay_state.hpp"

#include "update_server.hpp"

#include "quirn/proto/helpers.hpp"
#include "quirn/tunnel/frame_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quirn::relay_standin {

using proto::ControlMsg;
using proto::Frame;
using proto::FrameKind;

namespace {

// Bound of each connection's outgoing queue behind conn->gateway_out, which gateway_writer drains
// onto the socket.
constexpr std::size_t kGatewayOutQueue = 256;

// Runs until write_frames returns; its result is dropped, so a failed write simply ends the
// writer.
asio::awaitable<void> gateway_writer(websocket::Sender sender, async::MpscReceiver<Frame> rx) {
    (void)co_await tunnel::write_frames(rx, sender);
}

// Builds an n-digit decimal code from random_hex(n) by reading two hex characters per digit and
// keeping the byte's value mod 10; e.g. the pair "2a" is 42 and gives '2'. This relies on
// random_hex(n) yielding at least 2n characters.
std::string random_digits(std::size_t n) {
    const std::string hex = proto::random_hex(n);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = static_cast<unsigned>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        out.push_back(static_cast<char>('0' + v % 10));
    }
    return out;
}

// Compares the path without its query, so "/tunnel" and "/tunnel?x=1" both match while "/tunnel/x"
// does not.
bool target_is_tunnel(const std::string& target) {
    return target.substr(0, target.find('?')) == "/tunnel";
}

// Frames the client sends for a stream the relay opened.
bool is_stream_answer(FrameKind kind) {
    // These kinds go to the gateway's stream router in serve_registered; every other kind, Control
    // included, falls through to heartbeat handling.
    switch (kind) {
        case FrameKind::HttpResponse:
        case FrameKind::Data:
        case FrameKind::End:
        case FrameKind::StreamError:
        case FrameKind::WsOpened:
        case FrameKind::WsText:
        case FrameKind::WsBinary:
        case FrameKind::WsClose: return true;
        default: return false;
    }
}

}  // namespace

// Reattaches only when both id and token are given and the token matches the stored one, keeping
// the old id and code. Every call issues a fresh reconnect token and overwrites the entry, so a
// token works for one reattach. An unknown id or a wrong token quietly yields a new session, not
// an error.
proto::msg::Registered RelayStandin::State::register_session(const proto::msg::Register& reg) {
    std::lock_guard lock(mutex);
    proto::msg::Registered out;
    out.ttl_secs = options.ttl_secs;
    out.reconnect_token = proto::random_hex(16);
    if (reg.reconnect_session_id && reg.reconnect_token) {
        auto it = sessions.find(*reg.reconnect_session_id);
        if (it != sessions.end() && it->second.token == *reg.reconnect_token) {
            out.session_id = it->first;
            out.session_code = it->second.code;
            out.reattached = true;
        }
    }
    if (!out.reattached) {
        out.session_id = proto::random_hex(8);
        out.session_code = random_digits(9);
    }
    // With a prefix of "/s/" and code 123456789 this gives "/s/123456789"; a reattached session
    // keeps its old code and path.
    out.viewer_path = options.viewer_path_prefix + out.session_code;
    sessions[out.session_id] = Session{out.session_code, out.reconnect_token};
    return out;
}

// Wraps msg in a Control frame on the given stream and sends it as one binary message; an encoding
// failure returns its error without sending anything.
asio::awaitable<Result<void>> RelayStandin::State::send_control(websocket::Sender& sender, const ControlMsg& msg,
                                                                std::uint32_t stream) {
    auto frame = Frame::control(msg);
    if (!frame) co_return std::move(frame).error();
    frame->stream_id = stream;
    auto m = websocket::Message::binary(frame->encode());
    co_return co_await sender.send(std::move(m));
}

// Each socket gets its own strand so one connection's handlers run in order. An accept error ends
// the loop only once stopping is set, which the destructor does before closing the acceptor;
// otherwise the loop retries.
asio::awaitable<void> RelayStandin::State::accept_loop(std::shared_ptr<State> s) {
    for (;;) {
        tcp::socket socket(websocket::fresh_strand(s->io.get_executor()));
        auto [ec] = co_await s->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (s->stopping) co_return;
            continue;
        }
        {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);  // frames are small and written one by one
        }
        // on_accept and attempts cover every accepted socket, refused ones included, so tests can
        // count attempts made while refusing.
        if (s->options.on_accept) s->options.on_accept();
        bool refuse_now = false;
        s->update([&] {
            s->attempts.push_back(std::chrono::steady_clock::now());
            refuse_now = s->refuse;
        });
        if (refuse_now) {
            boost::system::error_code ignored;
            // A zero linger timeout makes close send a TCP reset instead of a graceful shutdown,
            // so the client sees the refusal at once.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            continue;
        }
        // serve holds s through its shared_ptr, so State outlives the detached connection.
        asio::co_spawn(s->io, serve(s, std::move(socket)), asio::detached);
    }
}

// A plain request on the relay's port: the update server's scripted answer.
asio::awaitable<void> RelayStandin::State::answer_plain(std::shared_ptr<State> s, ws_server::PlainRequest request,
                                                        ws_server::RawWriter write) {
    // Answers are keyed by path without the query; any path with no answer gets the shared 404
    // answer.
    const std::string path = request.target.substr(0, request.target.find('?'));
    static const std::shared_ptr<const HttpAnswer> not_found = [] {
        HttpAnswer a;
        a.status = 404;
        return std::make_shared<const HttpAnswer>(std::move(a));
    }();
    std::shared_ptr<const HttpAnswer> answer = not_found;
    std::size_t index = 0;
    s->update([&] {
        if (auto it = s->http_answers.find(path); it != s->http_answers.end()) answer = it->second;
        // The request is recorded as Pending before the write and its index kept, so the outcome
        // can be filled in afterwards; nothing shown erases from http_seen, so the index stays
        // valid.
        index = s->http_seen.size();
        s->http_seen.push_back(HttpRequestSeen{request.method, request.target, request.version,
                                               std::move(request.headers), HttpOutcome::Pending});
    });
    // The callback gets the status chosen before writing, not the outcome of the write.
    if (s->options.on_http_request) s->options.on_http_request(request.method, request.target, answer->status);
    const HttpOutcome outcome = co_await detail::write_http_answer(*answer, request.method == "HEAD", write);
    s->update([&] { s->http_seen[index].outcome = outcome; });
}

asio::awaitable<void> RelayStandin::State::serve(std::shared_ptr<State> s, tcp::socket socket) {
    ws_server::PlainResponder respond = [s](ws_server::PlainRequest request, ws_server::RawWriter write) {
        return answer_plain(s, std::move(request), std::move(write));
    };
    // Only upgrades to /tunnel are accepted and any other upgrade target gets 404; plain requests
    // go to answer_plain. An empty result means no WebSocket came of this socket.
    auto accepted = co_await ws_server::accept(
        std::move(socket), s->tls, {},
        [](const ws_server::UpgradeRequest& r) {
            return target_is_tunnel(r.target) ? std::nullopt : std::optional<unsigned>(404);
        },
        std::move(respond));
    if (!accepted) co_return;
    auto conn = std::make_shared<Conn>();
    conn->sender = accepted->connection.sender;
    {
        // The queue and its writer exist before the connection is listed as open, so anything that
        // finds the Conn can already queue frames.
        auto [out_tx, out_rx] = async::make_mpsc<Frame>(kGatewayOutQueue);
        conn->gateway_out = std::move(out_tx);
        asio::co_spawn(s->io, gateway_writer(conn->sender, std::move(out_rx)), asio::detached);
    }
    auto& rx = accepted->connection.receiver;
    s->update([&] {
        // ws_count numbers connections from 1 in upgrade order; ws_connections reports the same
        // counter.
        conn->index = ++s->ws_count;
        s->open.push_back(conn);
    });
    if (s->options.on_connection) s->options.on_connection(conn->index, true);
    co_await run_connection(s, conn, rx);
    // Only a connection that is still current clears current and closes the gateway's streams; one
    // that a newer registration replaced leaves both alone.
    bool was_current = false;
    s->update([&] {
        was_current = s->current == conn;
        if (was_current) s->current.reset();
    });
    // Gateway streams of a lost connection get no more answers.
    if (was_current) s->router.close_all();
    if (s->options.on_connection) s->options.on_connection(conn->index, false);
}

// Reads the next frame; nullopt when the connection ended or sent something that is no frame.
asio::awaitable<std::optional<Frame>> RelayStandin::State::next_frame(const std::shared_ptr<State>& s, Conn& conn,
                                                                      websocket::Receiver& rx) {
    // The timer never expires: allow_reads, the end of the stop and the stand-in's end cancel the waits. The
    // check and the wait run in one go on the stand-in's only thread, so no wake-up falls between them.
    while (!s->may_read()) {
        auto [ec] = co_await s->read_wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    // A Close message records its code, which may be empty, and ends reading; text and undecodable
    // binary messages end it too, and only decoded frames are recorded.
    auto m = co_await rx.recv();
    if (m && *m && (*m)->kind == websocket::MessageKind::Close) {
        s->update([&] { s->close_codes.push_back((*m)->close_code); });
    }
    if (!m || !*m || (*m)->kind == websocket::MessageKind::Close) co_return std::nullopt;
    if ((*m)->kind != websocket::MessageKind::Binary) co_return std::nullopt;
    auto frame = Frame::decode((*m)->data);
    if (!frame) co_return std::nullopt;
    s->record(conn.index, *frame);
    co_return std::move(*frame);
}

// The client's registration, recorded; nullopt when the connection ended first or sent something else (a
// protocol error close goes to the client).
asio::awaitable<std::optional<proto::msg::Register>> RelayStandin::State::read_register(
        const std::shared_ptr<State>& s, Conn& conn, websocket::Receiver& rx) {
    auto first = co_await next_frame(s, conn, rx);
    if (!first) co_return std::nullopt;
    // A non-Control first frame is turned into an error so both cases share the close below; the
    // error's text is never sent.
    auto msg = first->kind == FrameKind::Control ? first->decode_json<ControlMsg>() : Result<ControlMsg>(Error("x"));
    if (!msg || !msg->is<proto::msg::Register>()) {
        // 1002 is the WebSocket protocol-error close code.
        auto m = websocket::Message::close(1002, "register expected");
        co_await conn.sender.send(std::move(m));
        co_return std::nullopt;
    }
    const auto reg = *msg->get_if<proto::msg::Register>();
    s->update([&] { s->registers.push_back(reg); });
    co_return reg;
}

// Waits the delay the test set before the registration is answered.
asio::awaitable<void> RelayStandin::State::register_delay_pause(const std::shared_ptr<State>& s) {
    // Read under the lock because tests set it from their own thread; zero or negative means no
    // pause.
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(s->mutex);
        delay = s->register_delay;
    }
    if (delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Answers the registration as the test scripted it; false when the connection is done.
asio::awaitable<bool> RelayStandin::State::answer_register(const std::shared_ptr<State>& s,
                                                           const std::shared_ptr<Conn>& conn,
                                                           const proto::msg::Register& reg) {
    auto& tx = conn->sender;
    // Only Registered makes this connection current and calls on_registered; RegisteredOnStream1
    // creates a session too but does neither, and answers on stream 1.
    switch (s->next_reply()) {
        case RegisterReply::Registered: {
            auto answer = s->register_session(reg);
            const ControlMsg reply = answer;
            // Current before the answer leaves, so a test that sees the client registered can use it.
            s->update([&] {
                s->last_registered = answer;
                s->current = conn;
            });
            // A failed send of the registration answer ends the connection before any further
            // reads.
            auto sent = co_await send_control(tx, reply);
            if (!sent) co_return false;
            if (s->options.on_registered) s->options.on_registered(answer);
            break;
        }
        case RegisterReply::Error: {
            std::string message;
            {
                std::lock_guard lock(s->mutex);
                message = s->options.error_message;
            }
            const ControlMsg m = proto::msg::Error{message};
            co_await send_control(tx, m);
            break;
        }
        case RegisterReply::HeartbeatAck: {
            const ControlMsg m = proto::msg::HeartbeatAck{7};
            co_await send_control(tx, m);
            break;
        }
        case RegisterReply::RegisteredOnStream1: {
            const ControlMsg reply = s->register_session(reg);
            co_await send_control(tx, reply, 1);
            break;
        }
        case RegisterReply::DataFrame: {
            auto m = websocket::Message::binary(Frame{FrameKind::Data, 1, Bytes::copy_of("x")}.encode());
            co_await tx.send(std::move(m));
            break;
        }
        case RegisterReply::TextMessage: {
            auto m = websocket::Message::text("hello");
            co_await tx.send(std::move(m));
            break;
        }
        case RegisterReply::Undecodable: {
            auto m = websocket::Message::binary(Bytes::copy_of(std::string_view("\x01\x00", 2)));
            co_await tx.send(std::move(m));
            break;
        }
        case RegisterReply::BadJson: {
            auto m = websocket::Message::binary(Frame{FrameKind::Control, 0, Bytes::copy_of("{\"type\":")}.encode());
            co_await tx.send(std::move(m));
            break;
        }
        case RegisterReply::Terminate: {
            const ControlMsg m = proto::msg::Terminate{"bye"};
            co_await send_control(tx, m);
            break;
        }
        case RegisterReply::Silence: {
            break;
        }
        case RegisterReply::Close: {
            auto m = websocket::Message::close(1000, "closing");
            co_await tx.send(std::move(m));
            break;
        }
        case RegisterReply::Reset: {
            // true asks for an abrupt transport close, as reset_connection does; nothing more is
            // read from this connection.
            tx.close_transport(true);
            co_return false;
        }
    }
    // Every other reply, including Error, Close and Silence, goes on to serve_registered, which
    // keeps recording frames until the connection ends.
    co_return true;
}

// The frames after the registration: stream answers to the gateway's streams, heartbeats answered when asked.
asio::awaitable<void> RelayStandin::State::serve_registered(const std::shared_ptr<State>& s, Conn& conn,
                                                            websocket::Receiver& rx) {
    for (;;) {
        auto frame = co_await next_frame(s, conn, rx);
        if (!frame) co_return;
        if (is_stream_answer(frame->kind)) {
            // The gateway's streams take their answers, waiting for room like a relay would.
            if (auto route = s->router.route(frame->stream_id)) co_await route->send(std::move(*frame));
            continue;
        }
        // Control frames are answered only when they are Heartbeats and answer_heartbeats is set,
        // echoing the heartbeat's ts_ms; other frames are recorded by next_frame and otherwise
        // ignored.
        if (!s->options.answer_heartbeats || frame->kind != FrameKind::Control) continue;
        auto m = frame->decode_json<ControlMsg>();
        if (m && m->is<proto::msg::Heartbeat>()) {
            const ControlMsg ack = proto::msg::HeartbeatAck{m->get_if<proto::msg::Heartbeat>()->ts_ms};
            co_await send_control(conn.sender, ack);
        }
    }
}

asio::awaitable<void> RelayStandin::State::run_connection(std::shared_ptr<State> s, std::shared_ptr<Conn> conn,
                                                          websocket::Receiver& rx) {
    // The steps run strictly in order on one connection: read the registration, pause, answer,
    // then serve; any step that ends the connection skips the rest.
    auto reg = co_await read_register(s, *conn, rx);
    if (!reg) co_return;
    co_await register_delay_pause(s);
    if (!co_await answer_register(s, conn, *reg)) co_return;
    co_await serve_registered(s, *conn, rx);
}

}  // namespace quirn::relay_standin
