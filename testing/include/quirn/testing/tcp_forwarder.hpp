// A loopback TCP forwarder in front of a server, for faults the server cannot play itself: `freeze` stops every
// connection open at that moment in both directions after writing given bytes to its client. A frozen connection
// stays open; what arrives on it from either side is read and dropped (counted), so nothing is answered any more.
// Connections opened later are forwarded as usual. `Freeze::ServerToClient` stops only what the server sends: the
// client's bytes still reach it, so the server sees how the client reacts to the bytes written in its place
// (`write_to_frozen` writes more of them). `inject` writes bytes to the client of every connection that is not frozen
// and goes on forwarding behind them, so that what the server sends next lands after the injected bytes.
// `limit_rate` forwards one direction at a given rate, or not at all (a peer that stops reading: the sender's bytes
// pile up in its socket until it cannot write any more); `stop_reading` does that for good on the connections open at
// that moment only, so what their senders' systems still hold never arrives, whatever rate is set later.
// `Options::client_receive_buffer` gives the sockets facing the clients a small receive buffer, so that a direction
// stopped that way stops taking the sender's bytes at once; `Options::keep_open_after_client_end` keeps a connection
// open after its client's end (a half-close), until its server's side ends. `watch_to_servers` shows the bytes
// forwarded to the servers as they go, e.g. to see when a frame of the client's reaches its peer.
//
//   TcpForwarder front(relay->port());
//   ... the client connects to front.port() and registers ...
//   front.freeze(server_binary_frame_head(1 << 20) + std::string(100, 'x'));  // silent in the middle of a message
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quirn::test {

// The head of an unmasked binary WebSocket frame (as a server writes it) announcing `length` bytes: with only part of
// them behind it, a peer stops in the middle of a message.
inline std::string server_binary_frame_head(std::uint64_t length) {
    std::string head{'\x82', '\x7f'};
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xFF));
    return head;
}

// A direction of a forwarded connection.
enum class Direction : std::uint8_t { ToClient, ToServer };

// What `TcpForwarder::freeze` stops.
enum class Freeze : std::uint8_t {
    Both,            // both directions
    ServerToClient,  // only what the server sends; the client's bytes are still forwarded
};

class TcpForwarder {
public:
    struct Options {
        // SO_RCVBUF of the sockets facing the clients (the system doubles it); 0: the system's default.
        int client_receive_buffer = 0;
        // The end of a client's bytes (its FIN) ends only that direction, and goes on to the server: the connection
        // stays open, and what the server sends still goes to the client, until the server's side ends. Otherwise
        // either end closes both.
        bool keep_open_after_client_end = false;
    };

    explicit TcpForwarder(std::uint16_t target_port) : TcpForwarder(target_port, Options{}) {}
    TcpForwarder(std::uint16_t target_port, Options options)
        : target_(boost::asio::ip::make_address("127.0.0.1"), target_port),
          acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        keep_open_after_client_end_ = options.keep_open_after_client_end;
        // Accepted sockets take it over from the listening one.
        if (options.client_receive_buffer > 0) {
            acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(options.client_receive_buffer));
        }
        port_ = acceptor_.local_endpoint().port();
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;
    ~TcpForwarder() {
        // Closing every socket ends every pump; the thread ends when nothing is left to do.
        boost::asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& c : conns_) c->close();
        });
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Freezes every open connection and writes `to_client` to its client (behind a forwarded write under way, never
    // inside it).
    void freeze(std::string to_client = {}, Freeze what = Freeze::Both) {
        auto done = boost::asio::co_spawn(io_, freeze_all(std::move(to_client), what), boost::asio::use_future);
        done.get();
    }

    // Writes `to_client` to the client of every connection that is not frozen, between two forwarded writes; the
    // server's bytes go on being forwarded behind it.
    void inject(std::string to_client) {
        auto done = boost::asio::co_spawn(io_, inject_all(std::move(to_client)), boost::asio::use_future);
        done.get();
    }

    // Writes `to_client` to the client of every frozen connection, behind what was written to it before.
    void write_to_frozen(std::string to_client) {
        auto done = boost::asio::co_spawn(io_, write_frozen(std::move(to_client)), boost::asio::use_future);
        done.get();
    }

    // From now on forwards at most `bytes_per_second` in direction `d`, on every connection, also on those opened
    // later; 0: reads nothing more in that direction; nullopt: as fast as the bytes come. Counted from this call.
    void limit_rate(Direction d, std::optional<std::size_t> bytes_per_second) {
        boost::asio::post(io_, [this, d, bytes_per_second] {
            rates_[index(d)] = bytes_per_second;
            for (auto& c : conns_) c->restart_pace(d);
        });
    }

    // Every connection open now reads nothing more in direction `d` (beyond a read under way, which the rate bounds),
    // for good; connections opened later follow the rate set for `d`.
    void stop_reading(Direction d) {
        auto done = boost::asio::post(io_, boost::asio::use_future([this, d] {
            for (auto& c : conns_) {
                c->stopped[index(d)] = true;
                c->pace_wait[index(d)].cancel();
            }
        }));
        done.get();
    }

    // From now on calls `watch` with every piece of bytes forwarded to a server, once it was written there, on the
    // forwarder's thread.
    void watch_to_servers(std::function<void(std::string_view)> watch) {
        auto done = boost::asio::post(io_, boost::asio::use_future([this, w = std::move(watch)]() mutable {
            watch_to_servers_ = std::move(w);
        }));
        done.get();
    }

    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // Bytes forwarded to clients (what `freeze` writes not counted).
    std::size_t forwarded_to_clients() const {
        std::lock_guard lock(mutex_);
        return forwarded_to_clients_;
    }
    // Bytes forwarded to servers.
    std::size_t forwarded_to_servers() const {
        std::lock_guard lock(mutex_);
        return forwarded_to_servers_;
    }
    // Bytes dropped from clients of frozen connections.
    std::size_t dropped_from_clients() const {
        std::lock_guard lock(mutex_);
        return dropped_from_clients_;
    }
    // Waits until `pred` holds (checked after every change) or `timeout` passed; whether it holds.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            lock.unlock();
            const bool ok = pred();
            lock.lock();
            return ok;
        });
    }

private:
    using tcp = boost::asio::ip::tcp;
    static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

    // One forwarded connection; everything runs on the forwarder's one thread.
    struct Conn {
        explicit Conn(boost::asio::io_context& io) : client(io), server(io) {}
        tcp::socket client;
        tcp::socket server;
        bool frozen = false;
        bool client_flows = false;       // frozen, but the client's bytes still reach the server
        bool writing_to_client = false;  // a pump's write to the client is under way
        std::string pending;             // bytes for the client once that write is done
        // Per direction (index()): when its rate was set, bytes forwarded since, and the wait for the rate.
        std::array<std::chrono::steady_clock::time_point, 2> paced_since{std::chrono::steady_clock::now(),
                                                                        std::chrono::steady_clock::now()};
        std::array<std::size_t, 2> paced_bytes{};
        std::array<bool, 2> stopped{};  // per direction: reads nothing more, whatever the rate
        std::array<boost::asio::steady_timer, 2> pace_wait{boost::asio::steady_timer(client.get_executor()),
                                                           boost::asio::steady_timer(client.get_executor())};
        void restart_pace(Direction d) {
            paced_since[index(d)] = std::chrono::steady_clock::now();
            paced_bytes[index(d)] = 0;
            pace_wait[index(d)].cancel();
        }
        void close() {
            boost::system::error_code ignored;
            client.close(ignored);
            server.close(ignored);
            for (auto& w : pace_wait) w.cancel();
        }
    };

    static std::size_t index(Direction d) { return d == Direction::ToClient ? 0 : 1; }

    // Waits until the rate set for `d` lets bytes through; how many one read may take then (0: the connection ended).
    boost::asio::awaitable<std::size_t> paced_room(const std::shared_ptr<Conn>& conn, Direction d, std::size_t most) {
        const std::size_t i = index(d);
        for (;;) {
            if (!conn->client.is_open()) co_return 0;
            const std::optional<std::size_t> rate = rates_[i];
            if (!rate && !conn->stopped[i]) co_return most;
            auto& timer = conn->pace_wait[i];
            if (conn->stopped[i] || (rate && *rate == 0)) {
                timer.expires_at(std::chrono::steady_clock::time_point::max());
            } else {
                const auto due = conn->paced_since[i] + std::chrono::microseconds(
                                                            conn->paced_bytes[i] * std::uint64_t{1'000'000} / *rate);
                if (due <= std::chrono::steady_clock::now()) co_return std::min(most, std::max<std::size_t>(*rate / 50, 1));
                timer.expires_at(due);
            }
            auto [ec] = co_await timer.async_wait(kTuple);
            (void)ec;  // the rate changed, the time came or the connection ended: look again
        }
    }

    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        changed_.notify_all();
    }

    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto conn = std::make_shared<Conn>(io_);
            auto [ec] = co_await acceptor_.async_accept(conn->client, kTuple);
            if (ec) co_return;
            auto [cec] = co_await conn->server.async_connect(target_, kTuple);
            if (cec) {
                conn->close();
                continue;
            }
            conns_.push_back(conn);
            update([&] { ++accepted_; });
            boost::asio::co_spawn(io_, pump(conn, true), boost::asio::detached);
            boost::asio::co_spawn(io_, pump(conn, false), boost::asio::detached);
        }
    }

    // Client to server (`from_client`) or back, until either side ends.
    boost::asio::awaitable<void> pump(std::shared_ptr<Conn> conn, bool from_client) {
        tcp::socket& from = from_client ? conn->client : conn->server;
        tcp::socket& to = from_client ? conn->server : conn->client;
        const Direction direction = from_client ? Direction::ToServer : Direction::ToClient;
        std::array<char, 16384> buf{};
        for (;;) {
            const std::size_t room = co_await paced_room(conn, direction, buf.size());
            if (room == 0) break;
            auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buf.data(), room), kTuple);
            if (ec == boost::asio::error::eof && from_client && keep_open_after_client_end_) {
                boost::system::error_code ignored;
                conn->server.shutdown(tcp::socket::shutdown_send, ignored);  // the half-close goes on to the server
                co_return;
            }
            if (ec) break;
            conn->paced_bytes[index(direction)] += n;
            if (conn->frozen && !(from_client && conn->client_flows)) {
                if (from_client) update([&] { dropped_from_clients_ += n; });
                continue;
            }
            if (!from_client && conn->writing_to_client) {
                // Injected bytes are being written: these follow them.
                conn->pending.append(buf.data(), n);
                update([&] { forwarded_to_clients_ += n; });
                continue;
            }
            if (!from_client) conn->writing_to_client = true;
            auto [wec, written] = co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n), kTuple);
            if (from_client && !wec) {
                if (watch_to_servers_) watch_to_servers_(std::string_view(buf.data(), n));
                update([&] { forwarded_to_servers_ += n; });
            }
            if (!from_client) {
                if (!wec) update([&] { forwarded_to_clients_ += n; });
                conn->writing_to_client = false;
                if (!conn->pending.empty()) co_await write_pending(conn);
            }
            if (wec) break;
        }
        conn->close();
    }

    // Writes what is pending, also what is added while it writes.
    static boost::asio::awaitable<void> write_pending(std::shared_ptr<Conn> conn) {
        conn->writing_to_client = true;
        while (!conn->pending.empty()) {
            std::string bytes = std::move(conn->pending);
            conn->pending.clear();
            auto [ec, n] = co_await boost::asio::async_write(conn->client, boost::asio::buffer(bytes), kTuple);
            if (ec) break;
        }
        conn->writing_to_client = false;
    }

    boost::asio::awaitable<void> write_frozen(std::string to_client) {
        for (auto& c : conns_) {
            if (!c->frozen) continue;
            c->pending += to_client;
            if (!c->writing_to_client) co_await write_pending(c);
        }
    }

    boost::asio::awaitable<void> inject_all(std::string to_client) {
        for (auto& c : conns_) {
            if (c->frozen) continue;
            c->pending += to_client;
            if (!c->writing_to_client) co_await write_pending(c);
        }
    }

    boost::asio::awaitable<void> freeze_all(std::string to_client, Freeze what) {
        for (auto& c : conns_) {
            if (c->frozen) continue;
            c->frozen = true;
            c->client_flows = what == Freeze::ServerToClient;
            // Never in the middle of a forwarded write: the pump writes the bytes once its write is done.
            c->pending = to_client;
            if (!c->writing_to_client && !c->pending.empty()) co_await write_pending(c);
        }
    }

    boost::asio::io_context io_;
    tcp::endpoint target_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::shared_ptr<Conn>> conns_;  // the forwarder's thread only
    std::array<std::optional<std::size_t>, 2> rates_;  // per direction (index()); the forwarder's thread only
    std::function<void(std::string_view)> watch_to_servers_;  // the forwarder's thread only
    bool keep_open_after_client_end_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards the counts
    mutable std::condition_variable changed_;
    std::size_t accepted_ = 0;
    std::size_t forwarded_to_clients_ = 0;
    std::size_t forwarded_to_servers_ = 0;
    std::size_t dropped_from_clients_ = 0;
};

}  // namespace quirn::test
