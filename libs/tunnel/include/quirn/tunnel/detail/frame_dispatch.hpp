// The frame dispatch of one relay connection: what the client does with each frame the relay sends.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/proto/frame.hpp"
#include "quirn/state/state.hpp"
#include "quirn/tunnel/detail/stream_forward.hpp"
#include "quirn/tunnel/detail/stream_table.hpp"
#include "quirn/tunnel/tunnel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quirn::tunnel::detail {

// How a relay connection ended when it did not fail.
struct ConnectionOutcome {
    enum class Kind : std::uint8_t { Shutdown, Terminated, Closed };
    Kind kind = Kind::Closed;
    std::string reason;  // Terminated: the relay's reason

    static ConnectionOutcome shutdown() { return {Kind::Shutdown, {}}; }
    static ConnectionOutcome terminated(std::string r) { return {Kind::Terminated, std::move(r)}; }
    static ConnectionOutcome closed() { return {Kind::Closed, {}}; }
};

// What the frame dispatch works on; one per relay connection.
struct DispatchContext {
    const TunnelConfig& config;
    async::WatchReceiver<bool> read_only;  // the connection's copy; read without marking
    std::optional<async::WatchSender<state::SessionSnapshot>>& snapshot;
    OutboundSender out;
    std::shared_ptr<StreamTable> streams;
    std::shared_ptr<EngineHttpClient> client;
    boost::asio::any_io_executor executor;  // for the stream forwarders
    boost::asio::thread_pool* blocking_pool = nullptr;
    StreamTiming stream_timing{};
    std::size_t max_streams = kMaxStreamsPerConnection;  // open streams at a time
    // The bytes of stream frames in `out` (and being written), shared by the connection's forwarders.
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

}  // namespace quirn::tunnel::detail
