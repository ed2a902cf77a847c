// The steps around a Beast WebSocket stream that a handshake elsewhere needs: the WebSocket server of the stand-ins
// and tests (tools/ws-server) upgrades a stream itself and hands it over here as a Connection. Names Beast and TLS
// stream types: include it only from translation units that use Beast anyway.
#pragma once

#include "quirn/net/websocket.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace quirn::websocket::detail {

// The layer between a connection's WebSocket stream and its transport. Reads pass straight through. The connection
// writes its data frames itself, straight to the transport (next_layer()), between begin_data() and end_data();
// the WebSocket stream's own writes (pings, the pongs and close frames its read answers with, a close) go through
// this layer and wait while a data frame is being written, so the two never mix on the wire; a data frame may begin
// only when data_may_begin() (no such write under way or waiting). All on the connection's strand.
template <class Next>
class FrameLayer {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class Arg>
    explicit FrameLayer(Arg&& arg)
        : next_(std::forward<Arg>(arg)),
          control_wake_(next_.get_executor(), boost::asio::steady_timer::time_point::max()),
          data_wake_(next_.get_executor(), boost::asio::steady_timer::time_point::max()) {}
    FrameLayer(FrameLayer&&) = default;
    FrameLayer& operator=(FrameLayer&&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    // A write of the WebSocket stream's own: waits while a data frame is being written.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ControlWrite<Buffers>{this, buffers}, token, next_);
    }

    bool data_may_begin() const noexcept { return !control_active_ && control_waiting_ == 0; }
    // Rings when data_may_begin() may have become true (a cancelled wait on it).
    boost::asio::steady_timer& data_wake() noexcept { return data_wake_; }
    void begin_data() noexcept { data_active_ = true; }
    void end_data() {
        data_active_ = false;
        if (control_waiting_ > 0) control_wake_.cancel();
    }

private:
    template <class Buffers>
    struct ControlWrite {
        FrameLayer* layer;
        Buffers buffers;
        int state = 0;  // 0: starting, 1: waiting for a data frame to end, 2: writing

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            FrameLayer& l = *layer;
            if (state == 1) --l.control_waiting_;
            if (state != 2) {
                // Also after a wake-up: a data frame may have begun again before this write went on.
                if (l.data_active_) {
                    state = 1;
                    ++l.control_waiting_;
                    l.control_wake_.async_wait(std::move(self));  // woken by end_data(): ec is operation_aborted
                    return;
                }
                state = 2;
                l.control_active_ = true;
                l.next_.async_write_some(buffers, std::move(self));
                return;
            }
            // A write cut short goes on at once (the caller writes whole frames), before any data frame.
            l.control_active_ = !ec && n < boost::asio::buffer_size(buffers);
            if (l.data_may_begin()) l.data_wake_.cancel();
            self.complete(ec, n);
        }
    };

    Next next_;
    boost::asio::steady_timer control_wake_;
    boost::asio::steady_timer data_wake_;
    bool data_active_ = false;
    bool control_active_ = false;
    int control_waiting_ = 0;
};

template <class Next>
void teardown(boost::beast::role_type role, FrameLayer<Next>& layer, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, layer.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameLayer<Next>& layer, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

using PlainStream = boost::beast::websocket::stream<FrameLayer<tcp::socket>>;
using TlsStream = boost::beast::websocket::stream<FrameLayer<boost::asio::ssl::stream<tcp::socket>>>;

// Applies the message limits, the write buffer and whole-message writes to a stream before its handshake.
void apply_limits(PlainStream& w, const Limits& limits);
void apply_limits(TlsStream& w, const Limits& limits);

// A connection over a stream whose handshake is done; its reader starts at once. `ctx` is kept as long as the TLS
// stream that uses it.
Connection start_connection(PlainStream&& w, const Limits& limits);
Connection start_connection(TlsStream&& w, std::shared_ptr<boost::asio::ssl::context> ctx, const Limits& limits);

// The fields of a request or response head, in order.
HeaderList header_list(const boost::beast::http::fields& fields);

}  // namespace quirn::websocket::detail
