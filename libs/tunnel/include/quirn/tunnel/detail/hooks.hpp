// Seams of the tunnel loop for the library's tests: run_tunnel_loop is run_tunnel_loop_with_hooks without any.
#pragma once

#include "quirn/net/proxy_connect.hpp"
#include "quirn/tunnel/detail/stream_forward.hpp"
#include "quirn/tunnel/tunnel.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace quirn::tunnel::detail {

struct Hooks {
    // How the relay's host name is looked up; absent: the system resolver. Tests give lookups that never end.
    proxy_connect::NameLookup name_lookup;
    // Called with each registered relay connection's outbound byte budget, so a test can watch what waits for the
    // relay; absent: nothing is called.
    std::function<void(std::shared_ptr<const QueueBudget>)> on_out_budget;
    // Called with a view of each registered relay connection's outbound queue (what each stream has queued, the
    // frames the writer has taken); absent: nothing is called.
    std::function<void(std::shared_ptr<const OutboundReceiver>)> on_out_queue;
};

boost::asio::awaitable<Result<void>> run_tunnel_loop_with_hooks(
    TunnelConfig config, async::WatchReceiver<ShutdownMode> shutdown,
    std::optional<async::WatchSender<state::SessionSnapshot>> snapshot,
    std::optional<async::MpscReceiver<proto::ControlMsg>> control_rx, Options options, Hooks hooks);

}  // namespace quirn::tunnel::detail
