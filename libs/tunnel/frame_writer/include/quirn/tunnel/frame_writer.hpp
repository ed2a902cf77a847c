// Writing tunnel frames to a WebSocket, for both ends of the tunnel (the client's relay connection and the
// stand-in relay). Each frame leaves as one binary message, its header and payload without being joined into a
// copy first, in the order the queue gives them.
//
//   auto written = co_await tunnel::write_frames(rx, sender);   // until the queue is closed and drained
//   if (!written) sender.close_transport();                     // a send failed
//
// From the client's outbound queue (detail/outbound_queue.hpp) the writer also measures the rate it gets its bytes
// out (SendRate) and hands it on: to the queue, which bounds what each stream keeps queued by it, and to the socket,
// whose unsent bytes it keeps to the same few milliseconds (Sender::limit_unsent, unsent_bound_at).
//
// Built as its own small library (quirn::tunnel_frame_writer, net and proto only), so that the stand-in relay can
// use it without linking the tunnel.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/error.hpp"
#include "quirn/net/websocket.hpp"
#include "quirn/proto/frame.hpp"
#include "quirn/tunnel/detail/outbound_queue.hpp"

#include <boost/asio/awaitable.hpp>

namespace quirn::tunnel {

// Sends the frames of `rx` until the queue is closed and drained (ok) or a send fails (its error; that frame and
// those still queued are not sent).
boost::asio::awaitable<Result<void>> write_frames(async::MpscReceiver<proto::Frame>& rx,
                                                  const websocket::Sender& sender);
boost::asio::awaitable<Result<void>> write_frames(detail::OutboundReceiver& rx, const websocket::Sender& sender);

}  // namespace quirn::tunnel
