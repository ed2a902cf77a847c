// The pieces of the relay tunnel that its sources share: the relay URLs (relay_urls.cpp), the frame dispatch
// (frame_dispatch.cpp), one connection from opening to teardown (connection.cpp), the connection's event loop
// (connection_loop.cpp) and the reconnecting loop (tunnel.cpp).
#pragma once

#include "quirn/tunnel/detail/frame_dispatch.hpp"
#include "quirn/tunnel/detail/hooks.hpp"
#include "quirn/tunnel/detail/relay_urls.hpp"
#include "quirn/tunnel/tunnel.hpp"

#include "quirn/net/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quirn::tunnel::detail {

namespace asio = boost::asio;
using proto::ControlMsg;
using proto::Frame;
using proto::FrameKind;
using state::SessionSnapshot;

using Publisher = std::optional<async::WatchSender<state::SessionSnapshot>>;

template <class F>
void publish(Publisher& snapshot, F&& change) {
    if (snapshot) snapshot->send_modify(std::forward<F>(change));
}

// Reconnect pair of one run of the tunnel loop; never stored.
struct ReconnectState {
    std::optional<std::string> session_id;
    std::optional<std::string> reconnect_token;
};

// One relay connection from opening to its end. Fails only before the registration succeeded.
boost::asio::awaitable<Result<ConnectionOutcome>> run_single_connection(
    const TunnelConfig& config, const std::string& ws_url, const std::string& http_base,
    std::shared_ptr<EngineHttpClient> client, ReconnectState& reconnect, async::WatchReceiver<ShutdownMode>& shutdown,
    Publisher& snapshot, std::optional<async::MpscReceiver<proto::ControlMsg>>& control_rx, const Options& options,
    const Hooks& hooks);

// The next frame from the relay; nullopt once the relay closed the connection.
boost::asio::awaitable<Result<std::optional<proto::Frame>>> read_next_frame(websocket::Receiver& rx);

// A relay message over kMaxRelayMessage: the header of its frame and its size; the rest was dropped unread.
struct OversizedFrame {
    proto::FrameKind kind = proto::FrameKind::Control;
    std::uint32_t stream_id = 0;
    std::uint64_t size = 0;  // the whole message's bytes
};

// What one relay message is: a frame, or a frame too large to be kept.
using RelayFrame = std::variant<proto::Frame, OversizedFrame>;

// A relay message as a frame: nullopt once the relay closed the connection; a text message is an error.
Result<std::optional<RelayFrame>> to_frame(Result<std::optional<websocket::Message>> m);

// "relay message too large: N bytes (at most M)".
std::string relay_message_too_large(std::uint64_t size);

// A frame over the limit: the stream it names is aborted and answered with StreamError (also an id without an open
// stream, so the relay learns that its message was dropped); a control frame is logged and ignored.
void handle_oversized_frame(DispatchContext& ctx, const OversizedFrame& frame);

// A registered relay connection with the connection's own copies of the watches (their values at the registration
// counted as seen).
struct RegisteredLink {
    websocket::Sender sender;
    websocket::Receiver receiver;
    async::WatchReceiver<bool> read_only;
    async::WatchReceiver<bool> auto_accept;
    async::WatchReceiver<DisplayState> displays;
    async::WatchReceiver<proto::QualityPreset> quality;
};

// What the event loop of a registered connection works with.
struct ConnectionLoop {
    DispatchContext& dispatch;
    RegisteredLink& link;
    async::WatchReceiver<ShutdownMode>& shutdown;
    std::optional<async::MpscReceiver<proto::ControlMsg>>& control;
    const Timing& timing;
};

// Serves a registered connection until it ends: shutdown requests, watch changes and control messages go to the
// relay, the relay's frames to the dispatch.
boost::asio::awaitable<ConnectionOutcome> serve_connection(ConnectionLoop loop);

}  // namespace quirn::tunnel::detail
