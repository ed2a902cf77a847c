#include "quirn/relay_standin/relay_standin.hpp"

#include "gateway.hpp"
#include "update_server.hpp"

#include "quirn/base/async/mpsc.hpp"
#include "quirn/proto/helpers.hpp"
#include "quirn/net/websocket.hpp"
#include "quirn/tunnel/frame_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quirn::relay_standin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using proto::ControlMsg;
using proto::Frame;
using proto::FrameKind;

namespace {

struct Conn {
    std::size_t index = 0;
    websocket::Sender sender;
    // Frames of the gateway's streams, written in order by one writer so that senders need not wait for the socket.
    async::MpscSender<Frame> gateway_out;
};

constexpr std::size_t kGatewayOutQueue = 256;

asio::awaitable<void> gateway_writer(websocket::Sender sender, async::MpscReceiver<Frame> rx) {
    (void)co_await tunnel::write_frames(rx, sender);
}

struct Session {
    std::string code;
    std::string token;
};

std::string random_digits(std::size_t n) {
    const std::string hex = proto::random_hex(n);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = static_cast<unsigned>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        out.push_back(static_cast<char>('0' + v % 10));
    }
    return out;
}

asio::awaitable<Result<void>> send_on(websocket::Sender sender, websocket::Message m) {
    co_return co_await sender.send(std::move(m));
}

bool target_is_tunnel(const std::string& target) {
    return target.substr(0, target.find('?')) == "/tunnel";
}

// Frames the client sends for a stream the relay opened.
bool is_stream_answer(FrameKind kind) {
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

struct RelayStandin::State : detail::GatewayHost, std::enable_shared_from_this<RelayStandin::State> {
    Options options;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::shared_ptr<const websocket::TlsServer> tls;
    std::string ca;
    std::uint16_t port = 0;
    std::thread thread;
    std::promise<void> ran_out;
    std::atomic<bool> stopping{false};
    // While reading is stopped, only the messages allowed by allow_reads are taken; a change wakes the readers.
    std::atomic<bool> stop_reading{false};
    std::atomic<std::size_t> read_allowance{0};
    asio::steady_timer read_wakeup{io, asio::steady_timer::time_point::max()};

    // Wakes every reader waiting for permission to read (on the stand-in's thread, where they wait).
    void wake_readers() {
        asio::post(io, [s = shared_from_this()] { s->read_wakeup.cancel(); });
    }

    // Whether a reader may take the next message now (taking one allowed message if reading is stopped).
    bool may_read() {
        if (stopping || !stop_reading) return true;
        auto left = read_allowance.load();
        while (left > 0) {
            if (read_allowance.compare_exchange_weak(left, left - 1)) return true;
        }
        return false;
    }

    mutable std::mutex mutex;  // guards everything below
    mutable std::condition_variable changed;
    RegisterReply reply = RegisterReply::Registered;
    std::deque<RegisterReply> queued;
    bool refuse = false;
    std::chrono::milliseconds register_delay{0};
    std::vector<Received> received;
    std::vector<proto::msg::Register> registers;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    std::size_t ws_count = 0;
    std::vector<std::optional<std::uint16_t>> close_codes;
    std::optional<proto::msg::Registered> last_registered;
    std::map<std::string, Session> sessions;
    std::shared_ptr<Conn> current;
    std::vector<std::weak_ptr<Conn>> open;
    std::unique_ptr<detail::Gateway> gateway;
    // By path; shared with the answers being written, so a large body is not copied for every request.
    std::map<std::string, std::shared_ptr<const HttpAnswer>> http_answers;
    std::vector<HttpRequestSeen> http_seen;

    std::optional<std::string> viewer_path() const override {
        std::lock_guard lock(mutex);
        if (!last_registered) return std::nullopt;
        return last_registered->viewer_path;
    }

    asio::awaitable<bool> send_to_client(Frame frame) override {
        auto conn = current_conn();
        if (!conn) co_return false;
        auto sent = co_await conn->gateway_out.send(std::move(frame));
        co_return sent.ok();
    }

    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }

    RegisterReply next_reply() {
        std::lock_guard lock(mutex);
        if (!queued.empty()) {
            const auto r = queued.front();
            queued.pop_front();
            return r;
        }
        return reply;
    }

    void record(std::size_t index, const Frame& frame) {
        if (options.on_frame) options.on_frame(index, frame);
        if (!options.record_stream_frames && frame.kind != FrameKind::Control) return;
        Received r{index, std::chrono::steady_clock::now(), frame, std::nullopt};
        if (frame.kind == FrameKind::Control) {
            if (auto m = frame.decode_json<ControlMsg>()) r.control = std::move(*m);
        }
        update([&] { received.push_back(std::move(r)); });
    }

    proto::msg::Registered register_session(const proto::msg::Register& reg) {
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
        out.viewer_path = options.viewer_path_prefix + out.session_code;
        sessions[out.session_id] = Session{out.session_code, out.reconnect_token};
        return out;
    }

    static asio::awaitable<Result<void>> send_control(websocket::Sender& sender, const ControlMsg& msg,
                                                      std::uint32_t stream = 0) {
        auto frame = Frame::control(msg);
        if (!frame) co_return std::move(frame).error();
        frame->stream_id = stream;
        auto m = websocket::Message::binary(frame->encode());
        co_return co_await sender.send(std::move(m));
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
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
            if (s->options.on_accept) s->options.on_accept();
            bool refuse_now = false;
            s->update([&] {
                s->attempts.push_back(std::chrono::steady_clock::now());
                refuse_now = s->refuse;
            });
            if (refuse_now) {
                boost::system::error_code ignored;
                socket.set_option(asio::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
                continue;
            }
            asio::co_spawn(s->io, serve(s, std::move(socket)), asio::detached);
        }
    }

    // A plain request on the relay's port: the update server's scripted answer.
    static asio::awaitable<void> answer_plain(std::shared_ptr<State> s, websocket::PlainRequest request,
                                              websocket::RawWriter write) {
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
            index = s->http_seen.size();
            s->http_seen.push_back(HttpRequestSeen{request.method, request.target, request.version,
                                                   std::move(request.headers), HttpOutcome::Pending});
        });
        if (s->options.on_http_request) s->options.on_http_request(request.method, request.target, answer->status);
        const HttpOutcome outcome = co_await detail::write_http_answer(*answer, request.method == "HEAD", write);
        s->update([&] { s->http_seen[index].outcome = outcome; });
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> s, tcp::socket socket) {
        websocket::PlainResponder respond = [s](websocket::PlainRequest request, websocket::RawWriter write) {
            return answer_plain(s, std::move(request), std::move(write));
        };
        auto accepted = co_await websocket::accept(
            std::move(socket), s->tls, {},
            [](const websocket::UpgradeRequest& r) {
                return target_is_tunnel(r.target) ? std::nullopt : std::optional<unsigned>(404);
            },
            std::move(respond));
        if (!accepted) co_return;
        auto conn = std::make_shared<Conn>();
        conn->sender = accepted->connection.sender;
        {
            auto [out_tx, out_rx] = async::make_mpsc<Frame>(kGatewayOutQueue);
            conn->gateway_out = std::move(out_tx);
            asio::co_spawn(s->io, gateway_writer(conn->sender, std::move(out_rx)), asio::detached);
        }
        auto& rx = accepted->connection.receiver;
        s->update([&] {
            conn->index = ++s->ws_count;
            s->open.push_back(conn);
        });
        if (s->options.on_connection) s->options.on_connection(conn->index, true);
        co_await run_connection(s, conn, rx);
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
    static asio::awaitable<std::optional<Frame>> next_frame(const std::shared_ptr<State>& s, Conn& conn,
                                                            websocket::Receiver& rx) {
        // The timer never expires: allow_reads, the end of the stop and the stand-in's end cancel the waits. The
        // check and the wait run in one go on the stand-in's only thread, so no wake-up falls between them.
        while (!s->may_read()) {
            auto [ec] = co_await s->read_wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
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
    static asio::awaitable<std::optional<proto::msg::Register>> read_register(const std::shared_ptr<State>& s,
                                                                              Conn& conn, websocket::Receiver& rx) {
        auto first = co_await next_frame(s, conn, rx);
        if (!first) co_return std::nullopt;
        auto msg = first->kind == FrameKind::Control ? first->decode_json<ControlMsg>() : Result<ControlMsg>(Error("x"));
        if (!msg || !msg->is<proto::msg::Register>()) {
            auto m = websocket::Message::close(1002, "register expected");
            co_await conn.sender.send(std::move(m));
            co_return std::nullopt;
        }
        const auto reg = *msg->get_if<proto::msg::Register>();
        s->update([&] { s->registers.push_back(reg); });
        co_return reg;
    }

    // Waits the delay the test set before the registration is answered.
    static asio::awaitable<void> register_delay_pause(const std::shared_ptr<State>& s) {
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
    static asio::awaitable<bool> answer_register(const std::shared_ptr<State>& s, const std::shared_ptr<Conn>& conn,
                                                 const proto::msg::Register& reg) {
        auto& tx = conn->sender;
        switch (s->next_reply()) {
            case RegisterReply::Registered: {
                auto answer = s->register_session(reg);
                const ControlMsg reply = answer;
                // Current before the answer leaves, so a test that sees the client registered can use it.
                s->update([&] {
                    s->last_registered = answer;
                    s->current = conn;
                });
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
                tx.close_transport(true);
                co_return false;
            }
        }
        co_return true;
    }

    // The frames after the registration: stream answers to the gateway's streams, heartbeats answered when asked.
    static asio::awaitable<void> serve_registered(const std::shared_ptr<State>& s, Conn& conn,
                                                  websocket::Receiver& rx) {
        for (;;) {
            auto frame = co_await next_frame(s, conn, rx);
            if (!frame) co_return;
            if (is_stream_answer(frame->kind)) {
                // The gateway's streams take their answers, waiting for room like a relay would.
                if (auto route = s->router.route(frame->stream_id)) co_await route->send(std::move(*frame));
                continue;
            }
            if (!s->options.answer_heartbeats || frame->kind != FrameKind::Control) continue;
            auto m = frame->decode_json<ControlMsg>();
            if (m && m->is<proto::msg::Heartbeat>()) {
                const ControlMsg ack = proto::msg::HeartbeatAck{m->get_if<proto::msg::Heartbeat>()->ts_ms};
                co_await send_control(conn.sender, ack);
            }
        }
    }

    static asio::awaitable<void> run_connection(std::shared_ptr<State> s, std::shared_ptr<Conn> conn,
                                                websocket::Receiver& rx) {
        auto reg = co_await read_register(s, *conn, rx);
        if (!reg) co_return;
        co_await register_delay_pause(s);
        if (!co_await answer_register(s, conn, *reg)) co_return;
        co_await serve_registered(s, *conn, rx);
    }

    std::shared_ptr<Conn> current_conn() const {
        std::lock_guard lock(mutex);
        return current;
    }

    bool send_message(websocket::Message m) {
        auto conn = current_conn();
        if (!conn) return false;
        auto done = asio::co_spawn(io, send_on(conn->sender, std::move(m)), asio::use_future);
        if (done.wait_for(5s) != std::future_status::ready) return false;
        return done.get().has_value();
    }
};

RelayStandin::RelayStandin(std::shared_ptr<State> s) : s_(std::move(s)) {}

Result<std::unique_ptr<RelayStandin>> RelayStandin::start(Options options) {
    auto s = std::make_shared<State>();
    s->options = std::move(options);
    if (s->options.tls) {
        if (!s->options.pki) {
            QUIRN_TRY(auto pki, make_loopback_pki());
            s->options.pki = std::move(pki);
        }
        QUIRN_TRY(auto tls, websocket::make_tls_server(s->options.pki->server_cert_pem, s->options.pki->server_key_pem));
        s->tls = std::move(tls);
        s->ca = s->options.pki->ca_cert_pem;
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(s->options.bind_address, ec);
    if (ec) return Error(ec.message()).context("invalid bind address");
    const tcp::endpoint endpoint(address, s->options.port);
    s->acceptor.open(endpoint.protocol(), ec);
    if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s->acceptor.bind(endpoint, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(ec.message()).context("relay stand-in cannot listen");
    s->port = s->acceptor.local_endpoint().port();

    asio::co_spawn(s->io, State::accept_loop(s), asio::detached);
    s->thread = std::thread([s = s.get()] {
        s->io.run();
        s->ran_out.set_value();
    });
    auto relay = std::unique_ptr<RelayStandin>(new RelayStandin(std::move(s)));
    if (relay->s_->options.gateway) {
        QUIRN_TRY(auto port, relay->start_gateway(relay->s_->options.gateway_port));
        (void)port;
    }
    return relay;
}

Result<std::uint16_t> RelayStandin::start_gateway(std::uint16_t port) {
    std::lock_guard lock(s_->mutex);
    if (s_->gateway) return s_->gateway->port();
    QUIRN_TRY(auto gateway, detail::Gateway::start(std::static_pointer_cast<detail::GatewayHost>(s_), port));
    s_->gateway = std::move(gateway);
    return s_->gateway->port();
}

std::uint16_t RelayStandin::gateway_port() const {
    std::lock_guard lock(s_->mutex);
    return s_->gateway ? s_->gateway->port() : 0;
}

std::optional<std::string> RelayStandin::gateway_base_url() const {
    const auto port = gateway_port();
    const auto path = s_->viewer_path();
    if (port == 0 || !path) return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(port) + *path + "/";
}

std::size_t RelayStandin::gateway_streams() const { return s_->router.size(); }

RelayStandin::~RelayStandin() {
    auto s = s_;
    std::unique_ptr<detail::Gateway> gateway;
    {
        std::lock_guard lock(s->mutex);
        gateway = std::move(s->gateway);
    }
    gateway.reset();
    s->stopping = true;
    asio::post(s->io, [s] {
        boost::system::error_code ignored;
        s->read_wakeup.cancel();
        s->acceptor.close(ignored);
        std::vector<std::shared_ptr<Conn>> conns;
        {
            std::lock_guard lock(s->mutex);
            for (auto& w : s->open) {
                if (auto c = w.lock()) conns.push_back(std::move(c));
            }
            s->open.clear();
            s->current.reset();
        }
        for (auto& c : conns) c->sender.close_transport(false);
    });
    // Everything ends once its connection is closed; a connection stuck elsewhere is cut off after a while.
    if (s->ran_out.get_future().wait_for(3s) != std::future_status::ready) s->io.stop();
    s->thread.join();
}

std::uint16_t RelayStandin::port() const { return s_->port; }

std::string RelayStandin::http_url(const std::string& host) const {
    return std::string(s_->options.tls ? "https://" : "http://") + host + ":" + std::to_string(s_->port);
}

const std::string& RelayStandin::ca_pem() const { return s_->ca; }

void RelayStandin::set_register_reply(RegisterReply reply) {
    s_->update([&] { s_->reply = reply; });
}
void RelayStandin::push_register_reply(RegisterReply reply) {
    s_->update([&] { s_->queued.push_back(reply); });
}
void RelayStandin::set_error_message(std::string message) {
    s_->update([&] { s_->options.error_message = std::move(message); });
}
void RelayStandin::set_register_delay(std::chrono::milliseconds delay) {
    s_->update([&] { s_->register_delay = delay; });
}
void RelayStandin::set_refuse_connections(bool refuse) {
    s_->update([&] { s_->refuse = refuse; });
}
void RelayStandin::set_stop_reading(bool stop) {
    s_->read_allowance = 0;
    s_->stop_reading = stop;
    s_->wake_readers();
}

void RelayStandin::allow_reads(std::size_t messages) {
    s_->read_allowance += messages;
    s_->wake_readers();
}

void RelayStandin::set_http_answer(std::string path, HttpAnswer answer) {
    auto shared = std::make_shared<const HttpAnswer>(std::move(answer));
    s_->update([&] { s_->http_answers[std::move(path)] = std::move(shared); });
}

void RelayStandin::set_update_manifest(std::string body) {
    HttpAnswer answer;
    answer.body = std::move(body);
    set_http_answer(kUpdatePath, std::move(answer));
}

std::vector<HttpRequestSeen> RelayStandin::http_requests() const {
    std::lock_guard lock(s_->mutex);
    return s_->http_seen;
}

std::vector<Received> RelayStandin::received() const {
    std::lock_guard lock(s_->mutex);
    return s_->received;
}

std::vector<ControlMsg> RelayStandin::controls() const {
    std::lock_guard lock(s_->mutex);
    std::vector<ControlMsg> out;
    for (const auto& r : s_->received) {
        if (r.control) out.push_back(*r.control);
    }
    return out;
}

std::vector<proto::msg::Register> RelayStandin::registers() const {
    std::lock_guard lock(s_->mutex);
    return s_->registers;
}

std::vector<std::chrono::steady_clock::time_point> RelayStandin::attempt_times() const {
    std::lock_guard lock(s_->mutex);
    return s_->attempts;
}

std::size_t RelayStandin::ws_connections() const {
    std::lock_guard lock(s_->mutex);
    return s_->ws_count;
}

std::vector<std::optional<std::uint16_t>> RelayStandin::close_codes() const {
    std::lock_guard lock(s_->mutex);
    return s_->close_codes;
}

std::optional<proto::msg::Registered> RelayStandin::last_registered() const {
    std::lock_guard lock(s_->mutex);
    return s_->last_registered;
}

bool RelayStandin::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(s_->mutex);
    for (;;) {
        lock.unlock();
        if (pred()) return true;
        lock.lock();
        // Woken by every event; a short wait also covers conditions that depend on something else.
        if (s_->changed.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + 20ms)) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= until) {
            lock.unlock();
            return pred();
        }
    }
}

bool RelayStandin::wait_for_control(std::string_view type, std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            std::size_t count = 0;
            for (const auto& m : controls()) {
                if (m.type_name() == type) ++count;
            }
            return count >= n;
        },
        timeout);
}

bool RelayStandin::send(const ControlMsg& msg) {
    auto frame = Frame::control(msg);
    if (!frame) return false;
    return send_frame(*frame);
}

bool RelayStandin::send_frame(const Frame& frame) { return s_->send_message(websocket::Message::binary(frame.encode())); }

bool RelayStandin::send_text(std::string text) { return s_->send_message(websocket::Message::text(std::move(text))); }

bool RelayStandin::close_connection() { return s_->send_message(websocket::Message::close(1000, "closing")); }

bool RelayStandin::reset_connection() {
    auto conn = s_->current_conn();
    if (!conn) return false;
    conn->sender.close_transport(true);
    return true;
}

}  // namespace quirn::relay_standin
