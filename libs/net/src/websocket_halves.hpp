// Between the two halves of a connection (websocket_halves.cpp) and the Beast stream behind them (websocket.cpp):
// the operations the stream offers the halves, and how a connection is made of one.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/net/websocket.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace quirn::websocket {

namespace detail {

// What the receiving half takes: a message, the end of the stream (nullopt) or the failure that ended it.
using Item = Result<std::optional<Message>>;

// The connection as the halves use it, on its own strand.
class ImplBase {
public:
    virtual ~ImplBase() = default;
    virtual asio::awaitable<Result<void>> send(Message m) = 0;
    virtual asio::awaitable<Result<void>> send_binary(Bytes head, Bytes body) = 0;
    virtual void close_transport(bool reset) = 0;
    virtual void start_keep_alive(KeepAlive k) = 0;
    virtual asio::any_io_executor executor() = 0;
    virtual void limit_unsent(std::size_t bytes) = 0;
};

// What the halves share: the connection, closed when the last half goes.
class Shared {
public:
    explicit Shared(std::shared_ptr<ImplBase> impl) : impl_(std::move(impl)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { impl_->close_transport(false); }
    ImplBase& impl() { return *impl_; }

private:
    std::shared_ptr<ImplBase> impl_;
};

struct ReceiverState {
    async::MpscReceiver<Item> rx;
};

}  // namespace detail

struct Access {
    // The two halves of `impl`, whose reader feeds `rx`.
    static Connection make(std::shared_ptr<detail::ImplBase> impl, async::MpscReceiver<detail::Item> rx) {
        auto shared = std::make_shared<detail::Shared>(std::move(impl));
        Connection c;
        c.sender.s_ = shared;
        c.receiver.s_ = shared;
        c.receiver.r_ = std::make_shared<detail::ReceiverState>(detail::ReceiverState{std::move(rx)});
        return c;
    }
};

}  // namespace quirn::websocket
