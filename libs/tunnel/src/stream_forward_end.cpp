// The end of a forwarder's task and the frames it sends, shared by HTTP and WebSocket streams.
#include "stream_forward_detail.hpp"

#include "quirn/base/text.hpp"

#include <spdlog/spdlog.h>

namespace quirn::tunnel::detail {

namespace asio = boost::asio;
using proto::Frame;
using proto::FrameKind;

Frame text_frame(FrameKind kind, std::uint32_t id, std::string_view text) {
    return Frame{kind, id, Bytes::copy_of(text)};
}

asio::awaitable<void> finish_stream(std::string_view what, std::uint32_t stream_id, Result<void> result,
                                    StreamTable& streams, std::uint64_t generation, async::MpscSender<Frame>& out) {
    streams.remove_if_generation(stream_id, generation);
    if (result) co_return;
    const std::string err = result.error().outermost();
    spdlog::debug("local {} forward failed stream_id={} err={}", what, stream_id, text::escape_for_log(err));
    auto failure = text_frame(FrameKind::StreamError, stream_id, err);
    co_await out.send(std::move(failure));
}

}  // namespace quirn::tunnel::detail
