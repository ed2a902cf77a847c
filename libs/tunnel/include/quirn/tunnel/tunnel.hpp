// The relay tunnel: the session's one outbound WebSocket connection to the relay server, registration,
// heartbeats, reconnection with back-off, the exchange of control messages and the dispatch of every frame the
// relay sends.
//
//   auto r = co_await tunnel::run_tunnel_loop(std::move(config), shutdown_rx, controller.snapshot_tx(), control_rx,
//                                             {.blocking_pool = &runtime.blocking_pool()});
//
// The loop runs until the shutdown watch asks it to end or the relay terminates the session; network trouble
// never ends it. It must run on a strand (a Task does).
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/base/error.hpp"
#include "quirn/proto/control.hpp"
#include "quirn/proto/frame.hpp"
#include "quirn/net/proxy_connect.hpp"
#include "quirn/state/state.hpp"
#include "quirn/tunnel/stream_forward.hpp"
#include "quirn/tunnel/tunnel_shared.hpp"
#include "quirn/net/websocket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quirn::tunnel {

using namespace std::chrono_literals;

// The tunnel's timing; tests shrink it.
struct Timing {
    std::chrono::milliseconds registration_timeout = 10s;
    std::chrono::milliseconds heartbeat_interval = 15s;
    std::chrono::milliseconds close_session_pause = 150ms;
    std::chrono::milliseconds writer_drain = 500ms;  // how long the end of a connection waits for its writer
    std::chrono::milliseconds backoff_initial = 1s;
    std::chrono::milliseconds backoff_max = 15s;
    // After registration: a WebSocket ping once the relay has sent nothing for `relay_ping_after`, and the
    // connection counts as lost (as any lost connection) after `relay_lost_after` without any data from it.
    std::chrono::milliseconds relay_ping_after = 20s;
    std::chrono::milliseconds relay_lost_after = 40s;
    // A relay message over kMaxRelayMessage is read on and dropped; its rest must arrive within this time, or the
    // connection ends (close code 1009) and the tunnel loop reconnects.
    std::chrono::milliseconds relay_drop_within = 40s;
    proxy_connect::Timing open;
    StreamTiming streams;
};

// Frames that may wait for the relay per connection.
inline constexpr std::size_t kOutboundQueueCapacity = 512;

// The WebSocket limits of the relay connection.
websocket::Limits relay_ws_limits(const Timing& timing = {});

struct Options {
    Timing timing;
    // Where the Ctrl+Alt+Del call and the host facts run; without one they run on the calling thread.
    boost::asio::thread_pool* blocking_pool = nullptr;
    // How the relay's host name is looked up; absent: the system resolver. Tests give lookups that never end.
    proxy_connect::NameLookup name_lookup;
    // Called with each registered relay connection's outbound byte budget, so a test can watch what waits for the
    // relay; absent: nothing is called.
    std::function<void(std::shared_ptr<const QueueBudget>)> on_out_budget;
};

// (WebSocket URL, HTTP base) of a relay URL with scheme http, https, ws or wss.
Result<std::pair<std::string, std::string>> derive_relay_urls(std::string_view relay_url);

// The supporter URL: the HTTP base (without user information) with its trailing "/" removed, followed by the
// relay's viewer path; a query of the base stays after the joined path.
std::string join_viewer_url(std::string_view http_base, std::string_view viewer_path);

boost::asio::awaitable<Result<void>> run_tunnel_loop(TunnelConfig config,
                                                     async::WatchReceiver<ShutdownMode> shutdown,
                                                     std::optional<async::WatchSender<state::SessionSnapshot>> snapshot,
                                                     std::optional<async::MpscReceiver<proto::ControlMsg>> control_rx,
                                                     Options options = {});

// One relay connection from opening to its end. Fails only before the registration succeeded.
boost::asio::awaitable<Result<ConnectionOutcome>> run_single_connection(
    const TunnelConfig& config, const std::string& ws_url, const std::string& http_base,
    std::shared_ptr<EngineHttpClient> client, ReconnectState& reconnect, async::WatchReceiver<ShutdownMode>& shutdown,
    std::optional<async::WatchSender<state::SessionSnapshot>>& snapshot,
    std::optional<async::MpscReceiver<proto::ControlMsg>>& control_rx, const Options& options);

// The next frame from the relay; nullopt once the relay closed the connection.
boost::asio::awaitable<Result<std::optional<proto::Frame>>> read_next_frame(websocket::Receiver& rx);

// What the frame dispatch works on; one per relay connection.
struct DispatchContext {
    const TunnelConfig& config;
    async::WatchReceiver<bool> read_only;  // the connection's copy; read without marking
    std::optional<async::WatchSender<state::SessionSnapshot>>& snapshot;
    async::MpscSender<proto::Frame> out;
    std::shared_ptr<StreamTable> streams;
    std::shared_ptr<EngineHttpClient> client;
    boost::asio::any_io_executor executor;  // for the stream forwarders
    boost::asio::thread_pool* blocking_pool = nullptr;
    StreamTiming stream_timing{};
    std::size_t max_streams = kMaxStreamsPerConnection;  // open streams at a time
    // The bytes of stream frames in `out`, shared by the connection's forwarders.
    std::shared_ptr<QueueBudget> out_budget = std::make_shared<QueueBudget>();
    // The bytes of relay frames the connection's streams hold (kInboundBytes), and what one stream may hold.
    std::shared_ptr<QueueBudget> in_budget = std::make_shared<QueueBudget>(kInboundBytes);
    std::size_t stream_inbound_bytes = kStreamInboundBytes;
    // Each stream's inbound count by id (with the stream's generation), so that streams holding bytes without
    // releasing any can be ended when the connection's bytes run short. Only the dispatch uses it.
    std::map<std::uint32_t, std::pair<std::uint64_t, std::weak_ptr<QueueBudget>>> stream_holders{};
    // Large engine WebSocket messages the connection's streams hold at a time (kLargeEngineMessages).
    std::shared_ptr<websocket::LargeMessageGate> large_messages = make_large_message_gate();
};

// Acts on one frame from the relay; an outcome ends the connection (the relay's `terminate`). Never fails. A frame
// that finds its stream's queue full waits in the stream's inlet for the stream's own delivery task, not here. Waits
// only for bytes: while the frame's stream holds kStreamInboundBytes and its engine keeps taking (at most
// `stream_timing.hold_up` without a release), and while the connection's streams hold kInboundBytes (at most
// `stream_timing.queue_wait`).
boost::asio::awaitable<std::optional<ConnectionOutcome>> handle_incoming_frame(DispatchContext& ctx,
                                                                               proto::Frame frame);

}  // namespace quirn::tunnel
