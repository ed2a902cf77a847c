/*
 * RelayStandin is a handle over a shared State that the relay's single io thread also uses. start
 * fills State, sets up TLS and the listening socket, spawns accept_loop, runs io on a background
 * thread and can start the gateway. Setters change State through update under its mutex, getters
 * copy the recorded vectors under that same mutex, and the send methods hand work to the io thread
 * and wait on a future for the current registered connection. The destructor removes the gateway
 * first, then closes the acceptor and connections on the io thread, waits up to 3 s for io to run
 * out, forces a stop if needed, and joins.
 */
#include "quirn/relay_standin/relay_standin.hpp"

#include "relay_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace quirn::relay_standin {

using proto::ControlMsg;
using proto::Frame;
using namespace std::chrono_literals;

namespace {

// The Sender is a by-value parameter, so the coroutine keeps its own handle even if send_message
// has given up waiting.
asio::awaitable<Result<void>> send_on(websocket::Sender sender, websocket::Message m) {
    co_return co_await sender.send(std::move(m));
}

}  // namespace

// False when no registered connection is current, when the send has not finished within `within`,
// or when it failed; after a timeout the send still goes on on the io thread.
bool RelayStandin::State::send_message(websocket::Message m, std::chrono::milliseconds within) {
    auto conn = current_conn();
    if (!conn) return false;
    auto done = asio::co_spawn(io, send_on(conn->sender, std::move(m)), asio::use_future);
    if (done.wait_for(within) != std::future_status::ready) return false;
    return done.get().has_value();
}

RelayStandin::RelayStandin(std::shared_ptr<State> s) : s_(std::move(s)) {}

Result<std::unique_ptr<RelayStandin>> RelayStandin::start(Options options) {
    auto s = std::make_shared<State>();
    s->options = std::move(options);
    // Without a given PKI a loopback one is generated; its CA certificate is kept for ca_pem so
    // clients can trust the server.
    if (s->options.tls) {
        if (!s->options.pki) {
            QUIRN_TRY(auto pki, make_loopback_pki());
            s->options.pki = std::move(pki);
        }
        QUIRN_TRY(auto tls, ws_server::make_tls_server(s->options.pki->server_cert_pem, s->options.pki->server_key_pem));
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

    // The accept loop is spawned before the thread starts, so io.run has work and does not return
    // at once; ran_out is set only when run returns.
    asio::co_spawn(s->io, State::accept_loop(s), asio::detached);
    // A raw pointer suffices: s_ keeps State alive until the destructor joins this thread.
    s->thread = std::thread([s = s.get()] {
        s->io.run();
        s->ran_out.set_value();
    });
    auto relay = std::unique_ptr<RelayStandin>(new RelayStandin(std::move(s)));
    if (relay->s_->options.gateway) {
        // If the gateway fails, returning the error destroys relay, whose destructor stops the io
        // thread and joins it.
        QUIRN_TRY(auto port, relay->start_gateway(relay->s_->options.gateway_port));
        (void)port;
    }
    return relay;
}

Result<std::uint16_t> RelayStandin::start_gateway(std::uint16_t port) {
    std::lock_guard lock(s_->mutex);
    // A second call returns the running gateway's port and ignores the port argument.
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
    // Needs both a running gateway and a viewer path from a registration; either one missing gives
    // nullopt.
    if (port == 0 || !path) return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(port) + *path + "/";
}

std::size_t RelayStandin::gateway_streams() const { return s_->router.size(); }

RelayStandin::~RelayStandin() {
    auto s = s_;
    std::unique_ptr<detail::Gateway> gateway;
    {
        std::lock_guard lock(s->mutex);
        // The gateway is moved out under the lock and destroyed outside it, before the relay's own
        // shutdown starts.
        gateway = std::move(s->gateway);
    }
    gateway.reset();
    // Set before the acceptor is closed, so the accept error that follows ends accept_loop instead
    // of retrying.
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
        // Connections are closed gently (false), unlike reset_connection; their coroutines then
        // end and io runs out of work.
        for (auto& c : conns) c->sender.close_transport(false);
    });
    // Everything ends once its connection is closed; a connection stuck elsewhere is cut off after a while.
    if (s->ran_out.get_future().wait_for(3s) != std::future_status::ready) s->io.stop();
    // Joins in either case: after run_out, or after io.stop made run return.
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
    // Clearing the allowance also drops any reads granted earlier through allow_reads.
    s_->read_allowance = 0;
    s_->stop_reading = stop;
    s_->wake_readers();
}

void RelayStandin::allow_reads(std::size_t messages) {
    // Grants add up: two calls of 3 allow 6 more messages.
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

// pred runs with the mutex released, since predicates such as wait_for_control call getters that
// lock it. Each wait lasts at most 20 ms, and after the deadline pred gets one last check.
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

// Counts, over every connection's received frames, the control messages whose type name equals
// type; true once at least n are seen.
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

bool RelayStandin::send_frame(const Frame& frame, std::chrono::milliseconds within) {
    return s_->send_message(websocket::Message::binary(frame.encode()), within);
}

bool RelayStandin::send_text(std::string text) { return s_->send_message(websocket::Message::text(std::move(text))); }

bool RelayStandin::close_connection() { return s_->send_message(websocket::Message::close(1000, "closing")); }

bool RelayStandin::reset_connection() {
    auto conn = s_->current_conn();
    if (!conn) return false;
    // Returns true as soon as the abrupt close is requested, without waiting for it to happen.
    conn->sender.close_transport(true);
    return true;
}

}  // namespace quirn::relay_standin
