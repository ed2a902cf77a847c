#include "tcp_forward.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <thread>
#include <vector>

namespace quirn::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations hand back (error, result) tuples instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One direction of a joined pair: what `from` reads goes to `to`; at the end of `from` the other direction is told
// by shutting `to`'s sending side, after an error both sockets close.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto [rec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
        // Bytes that arrived with the read are written before its error is checked.
        if (n > 0) {
            auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
            if (wec) break;
        }
        if (rec == asio::error::eof) {
            boost::system::error_code ec;
            // Half-close: the far peer sees end of stream while the other direction keeps running,
            // and neither socket is closed here.
            to->shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        if (rec) break;
    }
    boost::system::error_code ec;
    // Closing both makes the opposite pump's pending operation fail, so it ends too.
    from->close(ec);
    to->close(ec);
}

asio::awaitable<void> join(tcp::socket accepted, std::uint16_t target_port) {
    // Shared by both pumps so each socket lives as long as either pump does.
    auto near = std::make_shared<tcp::socket>(std::move(accepted));
    auto far = std::make_shared<tcp::socket>(near->get_executor());
    auto [ec] = co_await far->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port), kTuple);
    // On connect failure both sockets go with this frame, closing the accepted connection.
    if (ec) co_return;
    // Option errors are ignored; `ec` is simply overwritten.
    near->set_option(tcp::no_delay(true), ec);
    far->set_option(tcp::no_delay(true), ec);
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pump(near, far), asio::detached);
    asio::co_spawn(ex, pump(far, near), asio::detached);
}

}  // namespace

struct TcpForward::State {
    // Concurrency hint 1 matches the single thread that runs it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t target_port = 0;
    std::uint16_t port = 0;
    std::thread thread;

    static asio::awaitable<void> accept_loop(State* s) {
        for (;;) {
            auto [ec, sock] = co_await s->acceptor.async_accept(kTuple);
            // Ends once the acceptor is closed or its wait aborted; any other accept error just
            // retries.
            if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) co_return;
            if (ec) continue;
            asio::co_spawn(s->io, join(std::move(sock), s->target_port), asio::detached);
        }
    }
};

std::variant<std::unique_ptr<TcpForward>, std::string> TcpForward::start(const std::string& listen_address,
                                                                         std::uint16_t target_port) {
    auto s = std::make_shared<State>();
    s->target_port = target_port;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(listen_address, ec);
    if (ec) return "invalid address " + listen_address;
    // Port 0 lets the kernel choose; it is read back from local_endpoint below.
    const tcp::endpoint endpoint(address, 0);
    s->acceptor.open(endpoint.protocol(), ec);
    if (!ec) s->acceptor.bind(endpoint, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "the forwarder cannot listen on " + listen_address + ": " + ec.message();
    s->port = s->acceptor.local_endpoint().port();
    asio::co_spawn(s->io, State::accept_loop(s.get()), asio::detached);
    // The thread gets a raw pointer; the handle's shared_ptr keeps the State alive until the
    // destructor has joined it.
    s->thread = std::thread([st = s.get()] { st->io.run(); });
    return std::unique_ptr<TcpForward>(new TcpForward(std::move(s)));
}

TcpForward::TcpForward(std::shared_ptr<State> s) : s_(std::move(s)) {}

TcpForward::~TcpForward() {
    // Stopping the context ends the accept loop and every pair with it; their sockets close with the context.
    s_->io.stop();
    if (s_->thread.joinable()) s_->thread.join();
}

std::uint16_t TcpForward::port() const { return s_->port; }

}  // namespace quirn::bench
