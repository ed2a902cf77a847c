// The sending and receiving halves of a WebSocket connection, over the type-erased stream of websocket.cpp (no Beast
// here).
#include "quirn/net/websocket.hpp"

#include "websocket_halves.hpp"

#include "quirn/base/async/executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quirn::websocket {

// Copies the shared pointer before suspending so the connection outlives the await even if this
// Sender is destroyed or reassigned meanwhile; dropping the last copy would close the transport
// under the send. An empty Sender (no connection) fails at once without suspending.
asio::awaitable<Result<void>> Sender::send(Message m) const {
    if (!s_) co_return Error("websocket closed");
    auto keep = s_;
    co_return co_await keep->impl().send(std::move(m));
}

asio::awaitable<Result<void>> Sender::send_binary(Bytes head, Bytes body) const {
    if (!s_) co_return Error("websocket closed");
    auto keep = s_;
    co_return co_await keep->impl().send_binary(std::move(head), std::move(body));
}

// On an empty Sender this does nothing.
void Sender::close_transport(bool reset) const {
    if (s_) s_->impl().close_transport(reset);
}

void Sender::limit_unsent(std::size_t bytes) const {
    if (s_) s_->impl().limit_unsent(bytes);
}

// An empty Sender yields a default-constructed executor.
asio::any_io_executor Sender::executor() const {
    if (!s_) return {};
    return s_->impl().executor();
}

// An empty optional means the stream ended, either because this Receiver has no state or because
// the channel closed. Otherwise the reader's Item is forwarded as is, so its failure or end passes
// through.
asio::awaitable<Result<std::optional<Message>>> Receiver::recv() {
    if (!r_) co_return std::optional<Message>();
    auto item = co_await r_->rx.recv();
    if (!item) co_return std::optional<Message>();
    co_return std::move(*item);
}

void Receiver::start_keep_alive(KeepAlive k) const {
    if (s_) s_->impl().start_keep_alive(k);
}

// nullopt means nothing is queued yet. A Result holding an empty optional means the stream ended.
std::optional<Result<std::optional<Message>>> Receiver::try_recv() {
    if (!r_) return Result<std::optional<Message>>(std::optional<Message>());
    auto item = r_->rx.try_recv();
    if (item.empty()) return std::nullopt;
    if (item.closed()) return Result<std::optional<Message>>(std::optional<Message>());
    return std::move(*item.take_value());
}

// Without state, the bell rings at once so a waiter wakes and finds the end through try_recv.
async::BellArm Receiver::arm(const async::Bell& bell) {
    if (!r_) {
        bell.ring();
        return async::BellArm();
    }
    return r_->rx.arm(bell);
}

// Each call makes a new strand, so only work on that same strand is serialized with it.
asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    const auto base = async::base_executor(ex);
    // A strand straight over the io_context's executor where there is one (no second type-erased hop).
    if (const auto* io = base.target<IoExecutor>()) return asio::make_strand(*io);
    return asio::make_strand(base);
}

}  // namespace quirn::websocket
