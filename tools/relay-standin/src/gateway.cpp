// The supporter gateway's listener: start, accept, stop. Browsers, curl and benchmarks act as the supporter
// through the gateway; the HTTP and WebSocket work per connection lives in gateway_http.cpp and gateway_ws.cpp.
#include "gateway.hpp"

#include "gateway_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quirn::relay_standin::detail {

namespace {

// Each accepted socket gets its own strand, so its connection coroutine and the closing work the
// destructor posts to it run one at a time. An accept error ends the loop only once stopping is
// set; any other accept error is retried.
asio::awaitable<void> accept_loop(std::shared_ptr<Gateway::Impl> g) {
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
            // The list is walked from the destructor's thread, so it changes only under the mutex.
            // Entries are weak, so finished connections are not kept alive, and expired ones are
            // pruned on each accept.
            std::erase_if(g->sockets, [](const auto& w) { return w.expired(); });
            g->sockets.push_back(sock);
        }
        asio::co_spawn(sock->get_executor(), serve_supporter(g, sock), asio::detached);
    }
}

}  // namespace

asio::awaitable<bool> Gateway::Impl::send(Frame f) {
    auto sending = host->send_to_client(std::move(f));
    co_return co_await std::move(sending);
}

// Each listener step runs only if the one before it succeeded, so the error reported is the first
// one. A port of 0 lets the system pick one, which is read back from the bound endpoint.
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
    asio::co_spawn(*impl->io, accept_loop(impl), asio::detached);
    // The raw pointer stays valid because the Gateway holds impl_ until the destructor has joined
    // this thread. ran_out is set once run() returns, which happens when no work is left.
    impl->thread = std::thread([g = impl.get()] {
        g->io->run();
        g->ran_out.set_value();
    });
    return std::unique_ptr<Gateway>(new Gateway(std::move(impl)));
}

Gateway::~Gateway() {
    auto g = impl_;
    // stopping is set before the acceptor closes, so the failed accept ends the loop instead of
    // retrying. Sockets are closed only by work posted to their own executors, never directly from
    // this thread.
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
                    s->close(ignored);
                });
            }
        }
    }
    // Dropping every route's sender leaves no sender open for the streams still waiting on client
    // frames.
    g->host->router.close_all();
    // Work that has not finished within three seconds is cut off by stopping the context, so that
    // join() cannot hang.
    if (g->ran_out.get_future().wait_for(std::chrono::seconds(3)) != std::future_status::ready) g->io->stop();
    g->thread.join();
    // Whatever never finished is destroyed with the context, and with it the references it held.
    g->acceptor.reset();
    g->io.reset();
}

std::uint16_t Gateway::port() const { return impl_->port; }

}  // namespace quirn::relay_standin::detail
