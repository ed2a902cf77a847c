// What the stream forwarders' source files share: stream_forward.cpp (header rules, close mappers, the end of a
// forwarder), stream_forward_http.cpp (the engine HTTP client and HTTP streams), stream_forward_ws.cpp (WebSocket
// streams).
#pragma once

#include "quirn/tunnel/detail/stream_forward.hpp"

#include "quirn/base/async/channel_result.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quirn::tunnel::detail {

namespace asio = boost::asio;
using proto::Frame;
using proto::FrameKind;

// For the forwarders' waits that end with an error code rather than an exception.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The connection's outbound queue as one stream's forwarder sees it. The stream's frames go into its own lane of the
// queue, which the writer serves in turn with the other streams'; a send waits while the lane holds the stream's
// time's worth at the connection's rate (outbound_queue.hpp), and before that while the connection's streams hold
// the byte budget (kOutboundQueueBytes). A frame's bytes count against the budget until the writer has sent it (or
// it was dropped with the queue): its payload holds the count and gives it back when the last reference to the
// payload goes.
class StreamOut {
public:
    explicit StreamOut(OutboundSender out, std::shared_ptr<QueueBudget> budget = nullptr);

    // Waits for room in the connection's byte budget, then queues `frame` in its stream's lane (waiting while the
    // lane is full). Closed (the frame handed back) once the queue is closed.
    boost::asio::awaitable<async::SendResult<proto::Frame>> send(proto::Frame frame);

private:
    OutboundSender out_;
    std::shared_ptr<QueueBudget> budget_;
};

proto::Frame text_frame(proto::FrameKind kind, std::uint32_t id, std::string_view text);

// The end of a forwarder's task: its entry leaves the stream table (unless the id was opened again since), and a
// failure reaches the relay as one StreamError frame with the outermost message. `what` names the kind of stream
// in the diagnostic.
// A stream's task: its forwarding raced against the relay's abort and the stream's time bound, the losers called
// off. The forwarding's result; success when the relay gave the stream up (nothing more goes to it); `overdue` as
// the error when the bound passed first.
template <class GaveUp, class Overdue>
boost::asio::awaitable<Result<void>> race_stream(boost::asio::awaitable<Result<void>> forward, GaveUp gave_up,
                                                 Overdue overdue_wait, std::string overdue) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(forward) || std::move(gave_up) || std::move(overdue_wait));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    if (outcome.index() == 2) co_return Error(std::move(overdue));
    co_return ok();
}

boost::asio::awaitable<void> finish_stream(std::string_view what, std::uint32_t stream_id, Result<void> result,
                                           StreamTable& streams, std::uint64_t generation, StreamOut& out);

}  // namespace quirn::tunnel::detail
