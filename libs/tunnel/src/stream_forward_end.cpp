// The end of a forwarder's task and the frames it sends, shared by HTTP and WebSocket streams.
#include "stream_forward_detail.hpp"

#include "quirn/base/async/detail/wait_list.hpp"
#include "quirn/base/text.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace quirn::tunnel::detail {

namespace asio = boost::asio;
using proto::Frame;
using proto::FrameKind;

// How many of a stream's frames are queued; its forwarder parks here while they reach the share.
struct ShareState {
    std::mutex mutex;
    std::size_t queued = 0;
    async::detail::WaitList waiters{mutex};

    void give_back() {
        std::unique_ptr<async::detail::Waiter> w;
        {
            std::lock_guard lock(mutex);
            --queued;
            w = waiters.take_first();
        }
        async::detail::wake(std::move(w));
    }
};

namespace {

// Rides along with a frame's payload: the stream's count goes down when the payload is released.
struct CountedPayload {
    CountedPayload(Bytes b, std::shared_ptr<ShareState> s) : bytes(std::move(b)), share(std::move(s)) {}
    CountedPayload(const CountedPayload&) = delete;
    CountedPayload& operator=(const CountedPayload&) = delete;
    ~CountedPayload() { share->give_back(); }
    Bytes bytes;
    std::shared_ptr<ShareState> share;
};

}  // namespace

StreamOut::StreamOut(async::MpscSender<Frame> out) : out_(std::move(out)), share_(std::make_shared<ShareState>()) {}

std::size_t StreamOut::queued() const {
    std::lock_guard lock(share_->mutex);
    return share_->queued;
}

asio::awaitable<async::SendResult<Frame>> StreamOut::send(Frame frame) {
    auto s = share_;
    for (;;) {
        {
            std::lock_guard lock(s->mutex);
            if (s->queued < kStreamQueuedFrames) {
                ++s->queued;
                break;
            }
        }
        co_await async::detail::park(async::detail::list_of(s, &ShareState::waiters),
                                     [&s] { return s->queued < kStreamQueuedFrames; });
    }
    // From here the count is held by the payload; a frame that is not queued gives it back with the payload.
    const std::uint8_t* data = frame.payload.data();
    const std::size_t size = frame.payload.size();
    auto counted = std::make_shared<CountedPayload>(std::move(frame.payload), s);
    frame.payload = Bytes::adopt(std::shared_ptr<const std::uint8_t[]>(counted, data), size);
    auto sent = co_await out_.send(std::move(frame));
    co_return sent;
}

Frame text_frame(FrameKind kind, std::uint32_t id, std::string_view text) {
    return Frame{kind, id, Bytes::copy_of(text)};
}

asio::awaitable<void> finish_stream(std::string_view what, std::uint32_t stream_id, Result<void> result,
                                    StreamTable& streams, std::uint64_t generation, StreamOut& out) {
    streams.remove_if_generation(stream_id, generation);
    if (result) co_return;
    const std::string err = result.error().outermost();
    spdlog::debug("local {} forward failed stream_id={} err={}", what, stream_id, text::escape_for_log(err));
    auto failure = text_frame(FrameKind::StreamError, stream_id, err);
    co_await out.send(std::move(failure));
}

}  // namespace quirn::tunnel::detail
