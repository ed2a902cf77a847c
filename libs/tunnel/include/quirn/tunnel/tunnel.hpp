// The relay tunnel: the session's one outbound WebSocket connection to the relay server, registration,
// heartbeats, reconnection with back-off, the exchange of control messages and the dispatch of every frame the
// relay sends.
//
//   auto r = co_await tunnel::run_tunnel_loop(std::move(config), shutdown_rx, controller.snapshot_tx(), control_rx,
//                                             {.blocking_pool = &runtime.blocking_pool()});
//
// The loop runs until the shutdown watch asks it to end or the relay terminates the session; network trouble
// never ends it. It must run on a strand (a Task does).
//
// The library's own parts (the frame dispatch, the stream table, the forwarders and their limits) are in
// quirn/tunnel/detail/, for the library and its tests.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/base/error.hpp"
#include "quirn/net/proxy_connect.hpp"
#include "quirn/proto/control.hpp"
#include "quirn/state/state.hpp"
#include "quirn/tunnel/tunnel_shared.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quirn::tunnel {

using namespace std::chrono_literals;

// Bounds on what one stream may make the connection wait for.
struct StreamTiming {
    // A relay frame for a stream whose queue is full waits at most this long for room (in the stream's inlet,
    // without holding up the connection); past it the stream ends with a StreamError to the relay and its engine
    // side is aborted. It is also the longest wait for the connection's inbound bytes (detail::kInboundBytes).
    std::chrono::milliseconds queue_wait = std::chrono::seconds(10);
    // A stream over its inbound bytes (detail::kStreamInboundBytes) holds up the connection only while its engine side
    // keeps taking: once it has taken nothing for this long, the stream ends with a StreamError.
    std::chrono::milliseconds hold_up = std::chrono::seconds(2);
    // An HTTP stream whose engine request gives no answer head for this long ends with a StreamError and its
    // engine connection is cut off. The clock starts with the stream and starts again with every request body
    // piece the engine takes, so a slow upload that goes on is not cut off, a body that never comes is.
    std::chrono::milliseconds answer_head = std::chrono::seconds(60);
    // A WebSocket stream whose engine connection and handshake are not done within this ends with a StreamError.
    std::chrono::milliseconds ws_open = std::chrono::seconds(10);
};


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
    // Every relay message under way, from its first piece, must arrive at this many bytes a second or faster, at
    // most `relay_lost_after` behind (websocket::MessagePace), or the connection ends and the tunnel loop reconnects:
    // close code 1008, or 1009 for a message over detail::kMaxRelayMessage, which is read on and dropped (timed from
    // its frame header where that announces more than the limit). Any message of any allowed size crosses a 1 Mbit/s
    // line; a trickle into a large announcement does not hold the tunnel.
    std::uint64_t relay_floor_rate = 16u << 10;
    proxy_connect::Timing open;
    StreamTiming streams;
};

struct Options {
    Timing timing;
    // Where the Ctrl+Alt+Del call and the host facts run; without one they run on the calling thread.
    boost::asio::thread_pool* blocking_pool = nullptr;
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

}  // namespace quirn::tunnel
