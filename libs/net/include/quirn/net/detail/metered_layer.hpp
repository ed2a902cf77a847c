// The layer right under a WebSocket stream: reads and writes pass through to the layer below, and it tells what the
// TCP socket at the bottom took of our writes (write_meter.hpp), which the keep-alive compares with what the peer has
// not acknowledged yet. Right over the socket it meters its own writes; over TLS the TLS layer meters its records.
#pragma once

#include "quirn/net/detail/write_meter.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace quirn::websocket::detail {

template <class Next>
class MeteredLayer {
    static constexpr bool kOverSocket = std::is_same_v<Next, boost::asio::ip::tcp::socket>;

public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit MeteredLayer(Next&& next) : next_(std::move(next)) {}

    executor_type get_executor() { return next_.get_executor(); }
    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }

    // What the socket at the bottom has taken of our writes (read on the connection's strand).
    const WriteMeter& meter() const {
        if constexpr (kOverSocket) {
            return meter_;
        } else {
            return next_.meter();
        }
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        if constexpr (kOverSocket) {
            return async_write_some_metered(next_, buffers, meter_, std::forward<Token>(token));
        } else {
            return next_.async_write_some(buffers, std::forward<Token>(token));
        }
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
    Next next_;
    WriteMeter meter_;
};

}  // namespace quirn::websocket::detail
