// The stand-in engine's listener: binds, accepts, and hands each connection to the HTTP side.
#include "connection.hpp"
#include "records.hpp"
#include "standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <exception>

namespace telk_standin {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Holds an accepted connection open without ever reading from it.
asio::awaitable<void> hold(tcp::socket socket) {
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        // Re-arming a one-hour timer forever keeps the coroutine, and with it the socket, alive;
        // nothing is ever read, so the client waits for an answer that never comes.
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> accept_loop(const Service& srv, tcp::acceptor acceptor) {
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // answers go out in several writes
        auto ex = acceptor.get_executor();
        if (srv.settings.fault.hang) {
            asio::co_spawn(ex, hold(std::move(socket)), asio::detached);
        } else {
            // The empty completion handler swallows any exception from one connection, so a
            // failing connection does not end the server.
            asio::co_spawn(ex, serve_connection(srv, std::move(socket)), [](std::exception_ptr) {});
        }
    }
}

}  // namespace

int run_server(const Settings& settings, const std::function<void()>& on_listening) {
    // With no password the expected digest stays empty, which per Service means no authorization
    // header is accepted.
    Service srv{settings, settings.password.empty() ? std::string() : sha256_hex("Bearer " + settings.password)};
    // Concurrency hint 1: every coroutine runs on the thread that calls io.run, so no locking
    // between connections is needed.
    asio::io_context io(1);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(settings.addr, ec);
    // An unparseable address fails the same check and is reported as not loopback, returning 2
    // before anything is bound.
    if (ec || !address.is_loopback()) {
        write_stderr("telk-standin: refusing to listen on " + settings.addr + ": not a loopback address\n");
        return 2;
    }
    tcp::endpoint endpoint(address, settings.port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets a restarted instance bind a port whose previous connections are still in
    // TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        write_stderr("telk-standin: failed to bind " + settings.addr + ":" + std::to_string(settings.port) + ": " +
                     ec.message() + "\n");
        return 1;
    }
    // With --port=0 the system picks the port, so the line reports the bound port from
    // local_endpoint rather than settings.port.
    write_stderr("telk-standin: instance " + std::to_string(settings.instance) + " listening on " + settings.addr +
                 ":" + std::to_string(acceptor.local_endpoint().port()) + " (pid " + std::to_string(::getpid()) +
                 ")\n");
    on_listening();
    asio::co_spawn(io, accept_loop(srv, std::move(acceptor)), asio::detached);
    io.run();
    return 0;
}

}  // namespace telk_standin
