// The end of a forwarder's task and the frames it sends, shared by HTTP and WebSocket streams.
#include "stream_forward_detail.hpp"

#include "quirn/base/async/detail/wait_list.hpp"
#include "quirn/base/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <mutex>

namespace quirn::tunnel::detail {

namespace {

// Rides along with a frame's payload: the connection's bytes go down when the payload is released.
struct CountedPayload {
    // The budget is given back exactly once, when this object dies. Copies are deleted, and it is
    // shared only through the aliasing pointer that StreamOut::send builds.
    CountedPayload(Bytes b, std::shared_ptr<QueueBudget> connection)
        : bytes(std::move(b)), budget(std::move(connection)) {}
    CountedPayload(const CountedPayload&) = delete;
    CountedPayload& operator=(const CountedPayload&) = delete;
    ~CountedPayload() { budget->give_back(bytes.size()); }
    Bytes bytes;
    std::shared_ptr<QueueBudget> budget;
};

}  // namespace

// The state sits behind a shared_ptr so that a parked take() keeps its mutex and wait list alive
// through its own copy.
struct QueueBudget::State {
    std::mutex mutex;
    std::size_t used = 0;
    std::chrono::steady_clock::time_point last_give_back = std::chrono::steady_clock::now();
    async::detail::WaitList waiters{mutex};
};

QueueBudget::QueueBudget(std::size_t limit) : limit_(limit), s_(std::make_shared<State>()) {}
QueueBudget::~QueueBudget() = default;

boost::asio::awaitable<void> QueueBudget::take(std::size_t bytes) {
    auto s = s_;
    const std::size_t limit = limit_;
    // With nothing in use, any size fits, so a frame larger than the limit still goes out alone.
    // For example, with a limit of 100, 150 bytes are taken at 0 used, and a later 10 waits until
    // used drops to 90 or less.
    auto fits = [&s, bytes, limit] { return s->used == 0 || s->used + bytes <= limit; };
    for (;;) {
        {
            std::lock_guard lock(s->mutex);
            if (fits()) {
                s->used += bytes;
                co_return;
            }
        }
        // After waking, the loop checks fits() again under the lock, since another taker may have
        // filled the room first.
        co_await async::detail::park(async::detail::list_of(s, &State::waiters), fits);
        // Cancelled after the wake-up: every give_back wakes all waiters, so nothing is passed on.
        if (async::detail::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
            async::detail::throw_aborted();
        }
    }
}

bool QueueBudget::try_take(std::size_t bytes) {
    std::lock_guard lock(s_->mutex);
    // This is the same rule as fits() in take(), but it answers at once instead of waiting.
    if (s_->used != 0 && s_->used + bytes > limit_) return false;
    s_->used += bytes;
    return true;
}

void QueueBudget::give_back(std::size_t bytes) {
    std::vector<std::unique_ptr<async::detail::Waiter>> waiting;
    {
        std::lock_guard lock(s_->mutex);
        // Clamping keeps used from wrapping below zero when more is given back than was taken.
        s_->used -= std::min(bytes, s_->used);
        s_->last_give_back = std::chrono::steady_clock::now();
        waiting = s_->waiters.take_all();
    }
    async::detail::wake(std::move(waiting));
}

std::chrono::steady_clock::time_point QueueBudget::last_give_back() const {
    std::lock_guard lock(s_->mutex);
    return s_->last_give_back;
}

std::size_t QueueBudget::used() const {
    std::lock_guard lock(s_->mutex);
    return s_->used;
}


StreamOut::StreamOut(OutboundSender out, std::shared_ptr<QueueBudget> budget)
    : out_(std::move(out)), budget_(std::move(budget)) {}

asio::awaitable<async::SendResult<Frame>> StreamOut::send(Frame frame) {
    if (budget_) {
        const std::size_t size = frame.payload.size();
        co_await budget_->take(size);
        // From here the count is held by the payload; a frame that is not queued gives it back with the payload.
        const std::uint8_t* data = frame.payload.data();
        auto counted = std::make_shared<CountedPayload>(std::move(frame.payload), budget_);
        frame.payload = Bytes::adopt(std::shared_ptr<const std::uint8_t[]>(counted, data), size);
    }
    // A closed queue hands the frame back, and its count stays held until that frame is released.
    auto sent = co_await out_.send(std::move(frame));
    co_return sent;
}

Frame text_frame(FrameKind kind, std::uint32_t id, std::string_view text) {
    return Frame{kind, id, Bytes::copy_of(text)};
}

asio::awaitable<void> finish_stream(std::string_view what, std::uint32_t stream_id, Result<void> result,
                                    StreamTable& streams, std::uint64_t generation, StreamOut& out) {
    // The entry is removed before the error is sent. The generation check keeps an entry of a
    // reopened id in place.
    streams.remove_if_generation(stream_id, generation);
    if (result) co_return;
    // Only the outermost message of the error reaches the relay, and it is escaped in the log.
    const std::string err = result.error().outermost();
    spdlog::debug("local {} forward failed stream_id={} err={}", what, stream_id, text::escape_for_log(err));
    auto failure = text_frame(FrameKind::StreamError, stream_id, err);
    co_await out.send(std::move(failure));
}

}  // namespace quirn::tunnel::detail
