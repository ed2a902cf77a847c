// The stand-in relay's state (internal), shared by its public face (relay_standin.cpp) and the serving of client
// connections (relay_connection.cpp).
#pragma once

#include "quirn/relay_standin/relay_standin.hpp"

#include "gateway.hpp"

#include "quirn/base/async/mpsc.hpp"
#include "quirn/net/websocket.hpp"
#include "quirn/ws_server/ws_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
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

// A client connection: its number (from 1, in the order of upgrades) and its sending half.
struct Conn {
    std::size_t index = 0;
    websocket::Sender sender;
    // Frames of the gateway's streams, written in order by one writer so that senders need not wait for the socket.
    async::MpscSender<proto::Frame> gateway_out;
};

// A registered session: what a reconnect must name to get it back.
struct Session {
    std::string code;
    std::string token;
};

struct RelayStandin::State : detail::GatewayHost, std::enable_shared_from_this<RelayStandin::State> {
    Options options;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::shared_ptr<const ws_server::TlsServer> tls;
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

    asio::awaitable<bool> send_to_client(proto::Frame frame) override {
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

    void record(std::size_t index, const proto::Frame& frame) {
        if (options.on_frame) options.on_frame(index, frame);
        if (!options.record_stream_frames && frame.kind != proto::FrameKind::Control) return;
        Received r{index, std::chrono::steady_clock::now(), frame, std::nullopt};
        if (frame.kind == proto::FrameKind::Control) {
            if (auto m = frame.decode_json<proto::ControlMsg>()) r.control = std::move(*m);
        }
        update([&] { received.push_back(std::move(r)); });
    }

    // A new session, or the one a valid reconnect token names.
    proto::msg::Registered register_session(const proto::msg::Register& reg);

    // A control message on stream `stream` of the connection.
    static asio::awaitable<Result<void>> send_control(websocket::Sender& sender, const proto::ControlMsg& msg,
                                                      std::uint32_t stream = 0);

    // Accepts connections until the acceptor closes; each is served on its own.
    static asio::awaitable<void> accept_loop(std::shared_ptr<State> s);

    // A plain request on the relay's port: the update server's scripted answer.
    static asio::awaitable<void> answer_plain(std::shared_ptr<State> s, ws_server::PlainRequest request,
                                              ws_server::RawWriter write);

    // One accepted connection: the upgrade, then the client's frames until it ends.
    static asio::awaitable<void> serve(std::shared_ptr<State> s, tcp::socket socket);

    // Reads the next frame; nullopt when the connection ended or sent something that is no frame.
    static asio::awaitable<std::optional<proto::Frame>> next_frame(const std::shared_ptr<State>& s, Conn& conn,
                                                                   websocket::Receiver& rx);

    // The client's registration, recorded; nullopt when the connection ended first or sent something else (a
    // protocol error close goes to the client).
    static asio::awaitable<std::optional<proto::msg::Register>> read_register(const std::shared_ptr<State>& s,
                                                                              Conn& conn, websocket::Receiver& rx);

    // Waits the delay the test set before the registration is answered.
    static asio::awaitable<void> register_delay_pause(const std::shared_ptr<State>& s);

    // Answers the registration as the test scripted it; false when the connection is done.
    static asio::awaitable<bool> answer_register(const std::shared_ptr<State>& s, const std::shared_ptr<Conn>& conn,
                                                 const proto::msg::Register& reg);

    // The frames after the registration: stream answers to the gateway's streams, heartbeats answered when asked.
    static asio::awaitable<void> serve_registered(const std::shared_ptr<State>& s, Conn& conn,
                                                  websocket::Receiver& rx);

    // The registration, its scripted answer and the frames after it.
    static asio::awaitable<void> run_connection(std::shared_ptr<State> s, std::shared_ptr<Conn> conn,
                                                websocket::Receiver& rx);

    std::shared_ptr<Conn> current_conn() const {
        std::lock_guard lock(mutex);
        return current;
    }

    // Sends a message on the current connection from outside the stand-in's thread; false when there is none or
    // the send failed or did not finish `within`. Generous by default: a message of the largest size to a client
    // built with sanitizers on a loaded machine.
    bool send_message(websocket::Message m, std::chrono::milliseconds within = std::chrono::seconds(60));
};

}  // namespace quirn::relay_standin
