// What the stream forwarders' source files share: stream_forward.cpp (header rules, close mappers, the end of a
// forwarder), stream_forward_http.cpp (the engine HTTP client and HTTP streams), stream_forward_ws.cpp (WebSocket
// streams).
#pragma once

#include "quirn/tunnel/stream_forward.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quirn::tunnel::detail {

proto::Frame text_frame(proto::FrameKind kind, std::uint32_t id, std::string_view text);

// The end of a forwarder's task: its entry leaves the stream table (unless the id was opened again since), and a
// failure reaches the relay as one StreamError frame with the outermost message. `what` names the kind of stream
// in the diagnostic.
boost::asio::awaitable<void> finish_stream(std::string_view what, std::uint32_t stream_id, Result<void> result,
                                           StreamTable& streams, std::uint64_t generation,
                                           async::MpscSender<proto::Frame>& out);

}  // namespace quirn::tunnel::detail
