// The layer right under a WebSocket stream: reads and writes pass through to the layer below (the TCP socket, or TLS
// over it), and every write that took bytes is told to an observer with what it took. The connection learns from it
// when the socket has taken the whole of a message of ours.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <utility>

namespace quirn::websocket::detail {

template <class Next>
class MeteredLayer {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;
    // Called with the bytes each write took (when it took some), on the connection's strand.
    using Observer = std::function<void(std::size_t)>;

    explicit MeteredLayer(Next&& next) : next_(std::move(next)) {}

    executor_type get_executor() { return next_.get_executor(); }
    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }

    // Set once, before the first write; it must outlive every write.
    void observe_writes(Observer observer) { observer_ = std::move(observer); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{this, buffers}, token, next_);
    }

    template <class Token>
    friend auto async_teardown(boost::beast::role_type role, MeteredLayer& layer, Token&& token) {
        using boost::beast::websocket::async_teardown;
        return async_teardown(role, layer.next_, std::forward<Token>(token));
    }
    friend void teardown(boost::beast::role_type role, MeteredLayer& layer, boost::system::error_code& ec) {
        using boost::beast::websocket::teardown;
        teardown(role, layer.next_, ec);
    }

private:
    template <class Buffers>
    struct WriteOp {
        MeteredLayer* layer;
        Buffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!std::exchange(started, true)) {
                layer->next_.async_write_some(buffers, std::move(self));
                return;
            }
            if (n > 0 && layer->observer_) layer->observer_(n);
            self.complete(ec, n);
        }
    };

    Next next_;
    Observer observer_;
};

}  // namespace quirn::websocket::detail
