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

namespace {

// Rides along with a frame's payload: the stream's count (and the connection's bytes) go down when the payload is
// released.
struct CountedPayload {
    CountedPayload(Bytes b, std::shared_ptr<OutboundBudget> s, std::shared_ptr<OutboundBudget> connection)
        : bytes(std::move(b)), share(std::move(s)), budget(std::move(connection)) {}
    CountedPayload(const CountedPayload&) = delete;
    CountedPayload& operator=(const CountedPayload&) = delete;
    ~CountedPayload() {
        share->give_back(1);
        if (budget) budget->give_back(bytes.size());
    }
    Bytes bytes;
    std::shared_ptr<OutboundBudget> share;
    std::shared_ptr<OutboundBudget> budget;
};

}  // namespace

}  // namespace quirn::tunnel::detail

namespace quirn::tunnel {

struct OutboundBudget::State {
    std::mutex mutex;
    std::size_t used = 0;
    async::detail::WaitList waiters{mutex};
};

OutboundBudget::OutboundBudget(std::size_t limit) : limit_(limit), s_(std::make_shared<State>()) {}
OutboundBudget::~OutboundBudget() = default;

boost::asio::awaitable<void> OutboundBudget::take(std::size_t bytes) {
    auto s = s_;
    const std::size_t limit = limit_;
    auto fits = [&s, bytes, limit] { return s->used == 0 || s->used + bytes <= limit; };
    for (;;) {
        {
            std::lock_guard lock(s->mutex);
            if (fits()) {
                s->used += bytes;
                co_return;
            }
        }
        co_await async::detail::park(async::detail::list_of(s, &State::waiters), fits);
    }
}

void OutboundBudget::give_back(std::size_t bytes) {
    std::vector<std::unique_ptr<async::detail::Waiter>> waiting;
    {
        std::lock_guard lock(s_->mutex);
        s_->used -= std::min(bytes, s_->used);
        waiting = s_->waiters.take_all();
    }
    async::detail::wake(std::move(waiting));
}

std::size_t OutboundBudget::used() const {
    std::lock_guard lock(s_->mutex);
    return s_->used;
}

}  // namespace quirn::tunnel

namespace quirn::tunnel::detail {

StreamOut::StreamOut(async::MpscSender<Frame> out, std::shared_ptr<OutboundBudget> budget)
    : out_(std::move(out)),
      share_(std::make_shared<OutboundBudget>(kStreamQueuedFrames)),
      budget_(std::move(budget)) {}

std::size_t StreamOut::queued() const { return share_->used(); }

asio::awaitable<async::SendResult<Frame>> StreamOut::send(Frame frame) {
    auto s = share_;
    co_await s->take(1);
    const std::size_t size = frame.payload.size();
    if (budget_) {
        // Taken after the stream's share, so a stream waits for connection bytes with at most its share queued.
        // Should the wait be called off, the share taken above is given back.
        struct ShareHeld {
            std::shared_ptr<OutboundBudget> s;
            ~ShareHeld() {
                if (s) s->give_back(1);
            }
        } held{s};
        co_await budget_->take(size);
        held.s.reset();
    }
    // From here the counts are held by the payload; a frame that is not queued gives them back with the payload.
    const std::uint8_t* data = frame.payload.data();
    auto counted = std::make_shared<CountedPayload>(std::move(frame.payload), s, budget_);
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
