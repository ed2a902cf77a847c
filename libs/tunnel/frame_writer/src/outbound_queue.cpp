#include "quirn/tunnel/detail/outbound_queue.hpp"

#include "quirn/base/async/detail/senders.hpp"
#include "quirn/base/async/detail/wait_list.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace quirn::tunnel::detail {

namespace asio = boost::asio;
using async::detail::Waiter;
using async::detail::WaitList;
using proto::Frame;

namespace {

std::size_t bytes_in(double bytes_per_second, std::chrono::milliseconds span) {
    const double bytes = bytes_per_second * std::chrono::duration<double>(span).count();
    if (!(bytes > 0)) return 0;
    if (bytes >= 1e15) return static_cast<std::size_t>(1e15);
    return static_cast<std::size_t>(bytes + 0.5);
}

std::size_t cost_of(const Frame& frame) { return frame.payload.size() + kQueuedFrameOverhead; }

struct Entry {
    Frame frame;
    bool counted = false;  // against the capacity for control frames and replies
};

// One stream's frames, and the sends waiting for room in them.
struct Lane {
    explicit Lane(std::shared_ptr<std::mutex> m) : mutex(std::move(m)) {}
    std::shared_ptr<std::mutex> mutex;
    std::deque<Entry> frames;
    std::size_t bytes = 0;
    std::size_t allowance = 0;  // what the stream may still send in its turns (deficit round robin)
    WaitList senders{*mutex};
};

}  // namespace

std::size_t stream_bound_at(double bytes_per_second) {
    if (!(bytes_per_second > 0)) return kStreamQueuedCeiling;
    return std::min(bytes_in(bytes_per_second, kStreamQueuedTime), kStreamQueuedCeiling);
}

std::size_t unsent_bound_at(double bytes_per_second) {
    return std::clamp(bytes_in(bytes_per_second, kStreamQueuedTime), kUnsentFloor, kUnsentCeiling);
}

std::optional<double> SendRate::wrote(std::size_t bytes, Clock::time_point start, Clock::time_point end,
                                      bool waited) {
    if (!open_) {
        open_ = true;
        waited_ = false;
        start_ = start;
        bytes_ = 0;
    } else if (waited) {
        waited_ = true;
    }
    bytes_ += bytes;
    const auto elapsed = end - start_;
    if (elapsed < span_ || elapsed.count() <= 0) return std::nullopt;
    open_ = false;
    const double sample = static_cast<double>(bytes_) / std::chrono::duration<double>(elapsed).count();
    if (rate_ <= 0) {
        // The first figure must come from a backlog: a writer that waited for frames shows its source's pace.
        if (waited_) return std::nullopt;
        rate_ = sample;
    } else if (!waited_ || sample > rate_) {
        rate_ += (sample - rate_) / 4;
    }
    return rate_;
}

struct OutboundState {
    OutboundState(std::size_t cap, OutboundQueueHooks h) : capacity(cap == 0 ? 1 : cap), hooks(std::move(h)) {}

    std::shared_ptr<std::mutex> mutex_ptr = std::make_shared<std::mutex>();
    std::mutex& mutex = *mutex_ptr;
    const std::size_t capacity;
    const OutboundQueueHooks hooks;
    std::size_t senders = 1;
    bool closed = false;
    std::size_t counted = 0;        // control frames and replies queued
    std::size_t frames = 0;         // all frames queued
    std::uint64_t taken = 0;
    std::size_t bound = kStreamQueuedCeiling;
    std::deque<Frame> control;      // stream 0, all counted
    std::map<std::uint32_t, std::shared_ptr<Lane>> lanes;
    std::deque<std::uint32_t> turns;  // streams with frames, in the order they get their turn; the front's may be open
    bool turn_open = false;           // the stream at the front of `turns` has had its kTurnBytes for this turn
    WaitList receivers{mutex};
    WaitList control_senders{mutex};  // waiting for room among the counted frames

    bool has_room() const { return counted < capacity; }
    bool empty() const { return frames == 0; }

    // The lane of `id`, made when missing. Called with the mutex held.
    const std::shared_ptr<Lane>& lane(std::uint32_t id) {
        auto& l = lanes[id];
        if (!l) l = std::make_shared<Lane>(mutex_ptr);
        return l;
    }

    // Drops the lane of `id` when it is empty and nobody waits on it. Called with the mutex held.
    void forget_if_idle(std::uint32_t id) {
        auto it = lanes.find(id);
        if (it != lanes.end() && it->second->frames.empty() && it->second->senders.empty()) lanes.erase(it);
    }

    bool fits(const Lane& l, std::size_t cost) const { return l.frames.empty() || l.bytes + cost <= bound; }

    // Queues `frame` (the mutex held); the receiver to wake.
    std::unique_ptr<Waiter> push(Frame& frame, bool count) {
        const std::uint32_t id = frame.stream_id;
        ++frames;
        if (count) ++counted;
        if (id == 0) {
            control.push_back(std::move(frame));
        } else {
            auto& l = lane(id);
            if (l->frames.empty()) turns.push_back(id);
            l->bytes += cost_of(frame);
            l->frames.push_back(Entry{std::move(frame), count});
        }
        return receivers.take_first();
    }

    // The next frame to send (the mutex held): control first, then one frame of the stream whose turn it is. Adds the
    // waiters to wake to `woken`.
    std::optional<Frame> pop(std::vector<std::unique_ptr<Waiter>>& woken) {
        if (frames == 0) return std::nullopt;
        Frame out;
        bool was_counted = false;
        if (!control.empty()) {
            out = std::move(control.front());
            was_counted = true;
            control.pop_front();
        } else {
            // Deficit round robin by bytes: each turn adds kTurnBytes to what the stream at the front may send, and
            // it sends while its next frame fits, so a small answer's head, body and end leave in one turn, and a
            // large frame waits as many turns as its size needs while other streams have frames.
            for (;;) {
                const std::uint32_t id = turns.front();
                Lane& l = *lanes.find(id)->second;
                const std::size_t cost = cost_of(l.frames.front().frame);
                if (!turn_open) {
                    l.allowance += kTurnBytes;
                    // Alone, a stream need not wait for turns nobody else takes.
                    if (turns.size() == 1) l.allowance = std::max(l.allowance, cost);
                    turn_open = true;
                }
                if (cost <= l.allowance) break;
                turns.pop_front();
                turns.push_back(id);
                turn_open = false;
            }
            const std::uint32_t id = turns.front();
            auto it = lanes.find(id);
            Lane& l = *it->second;
            Entry e = std::move(l.frames.front());
            l.frames.pop_front();
            const std::size_t cost = cost_of(e.frame);
            l.bytes -= std::min(l.bytes, cost);
            l.allowance -= cost;
            out = std::move(e.frame);
            was_counted = e.counted;
            for (auto& w : l.senders.take_all()) woken.push_back(std::move(w));
            if (l.frames.empty()) {
                // Its turn ends with its frames; what it had left is not kept.
                turns.pop_front();
                turn_open = false;
                lanes.erase(it);
            }
        }
        --frames;
        ++taken;
        if (was_counted) {
            --counted;
            if (auto w = control_senders.take_first()) woken.push_back(std::move(w));
        }
        return out;
    }

    void close(bool drop) {
        std::vector<std::unique_ptr<Waiter>> woken;
        std::deque<Frame> dropped_control;
        std::map<std::uint32_t, std::shared_ptr<Lane>> dropped_lanes;
        {
            std::lock_guard lock(mutex);
            closed = true;
            woken = receivers.take_all();
            for (auto& w : control_senders.take_all()) woken.push_back(std::move(w));
            for (auto& [id, l] : lanes) {
                for (auto& w : l->senders.take_all()) woken.push_back(std::move(w));
            }
            if (drop) {
                dropped_control.swap(control);
                dropped_lanes.swap(lanes);
                turns.clear();
                turn_open = false;
                frames = 0;
                counted = 0;
            }
        }
        async::detail::wake(std::move(woken));
        // The frames' payloads (and what they hold) go here, outside the lock.
    }
};

// Sender --------------------------------------------------------------------------------------------------------

OutboundSender::OutboundSender(std::shared_ptr<OutboundState> s) : s_(std::move(s)) {}

OutboundSender::OutboundSender(const OutboundSender& other) : s_(other.s_) { async::detail::add_sender(s_); }
OutboundSender::OutboundSender(OutboundSender&& other) noexcept : s_(std::move(other.s_)) {}
OutboundSender& OutboundSender::operator=(const OutboundSender& other) {
    if (this != &other) *this = OutboundSender(other);
    return *this;
}
OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
    if (this != &other) {
        release();
        s_ = std::move(other.s_);
    }
    return *this;
}
OutboundSender::~OutboundSender() { release(); }

void OutboundSender::release() { async::detail::release_sender(s_); }

asio::awaitable<async::SendResult<Frame>> OutboundSender::send(Frame frame) const {
    auto s = s_;
    if (!s) co_return async::SendResult<Frame>::failed(async::SendStatus::Closed, std::move(frame));
    const std::uint32_t id = frame.stream_id;
    const std::size_t cost = cost_of(frame);
    for (bool woken = false;; woken = true) {
        std::shared_ptr<WaitList> list;
        std::unique_ptr<Waiter> reader;
        const Lane* waited_on = nullptr;  // the lane whose waits `list` is
        {
            std::lock_guard lock(s->mutex);
            if (s->closed) co_return async::SendResult<Frame>::failed(async::SendStatus::Closed, std::move(frame));
            if (id == 0) {
                if (s->has_room()) {
                    reader = s->push(frame, true);
                } else {
                    list = async::detail::list_of(s, &OutboundState::control_senders);
                }
            } else {
                const auto& l = s->lane(id);
                if (s->fits(*l, cost)) {
                    reader = s->push(frame, false);
                } else {
                    list = async::detail::list_of(l, &Lane::senders);
                    waited_on = l.get();
                }
            }
        }
        if (!list) {
            async::detail::wake(std::move(reader));
            co_return async::SendResult<Frame>();
        }
        // The window in which other threads may empty the lane and make it again (tests act in it through the hook).
        if (id != 0 && s->hooks.before_lane_wait) s->hooks.before_lane_wait(id);
        // The ready check runs under the same mutex: a frame taken in between is seen.
        // A lane emptied and made again for the same stream meanwhile is another lane: nobody wakes the old one's
        // waits any more, so the send goes round again.
        auto ready = [&s, id, cost, waited_on]() {
            if (s->closed) return true;
            if (id == 0) return s->has_room();
            auto it = s->lanes.find(id);
            return it == s->lanes.end() || it->second.get() != waited_on || s->fits(*it->second, cost);
        };
        try {
            co_await async::detail::park(std::move(list), ready, woken);
        } catch (...) {
            if (id != 0) {
                std::lock_guard lock(s->mutex);
                s->forget_if_idle(id);
            }
            throw;
        }
        if (async::detail::stop_requested(co_await asio::this_coro::cancellation_state)) {
            std::unique_ptr<Waiter> next;
            {
                std::lock_guard lock(s->mutex);
                if (id == 0) {
                    if (s->has_room() || s->closed) next = s->control_senders.take_first();
                } else {
                    s->forget_if_idle(id);
                }
            }
            async::detail::wake(std::move(next));
            async::detail::throw_aborted();
        }
    }
}

async::SendResult<Frame> OutboundSender::try_send(Frame frame) const {
    if (!s_) return async::SendResult<Frame>::failed(async::SendStatus::Closed, std::move(frame));
    std::unique_ptr<Waiter> reader;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->closed) return async::SendResult<Frame>::failed(async::SendStatus::Closed, std::move(frame));
        if (!s_->has_room()) return async::SendResult<Frame>::failed(async::SendStatus::Full, std::move(frame));
        reader = s_->push(frame, true);
    }
    async::detail::wake(std::move(reader));
    return async::SendResult<Frame>();
}

bool OutboundSender::is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->closed;
}

// Receiver ------------------------------------------------------------------------------------------------------

OutboundReceiver::OutboundReceiver(std::shared_ptr<OutboundState> s, bool owner) : s_(std::move(s)), owner_(owner) {}
OutboundReceiver::OutboundReceiver(OutboundReceiver&& other) noexcept
    : s_(std::move(other.s_)), owner_(other.owner_) {}
OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
    if (this != &other) {
        release();
        s_ = std::move(other.s_);
        owner_ = other.owner_;
    }
    return *this;
}
OutboundReceiver::~OutboundReceiver() { release(); }

void OutboundReceiver::release() {
    if (!s_) return;
    if (owner_) s_->close(true);
    s_.reset();
}

async::TryRecvResult<Frame> OutboundReceiver::try_recv() {
    if (!s_) return async::TryRecvResult<Frame>::closed_empty();
    std::vector<std::unique_ptr<Waiter>> woken;
    std::optional<Frame> frame;
    {
        std::lock_guard lock(s_->mutex);
        frame = s_->pop(woken);
        if (!frame) {
            return s_->closed ? async::TryRecvResult<Frame>::closed_empty() : async::TryRecvResult<Frame>();
        }
    }
    async::detail::wake(std::move(woken));
    return async::TryRecvResult<Frame>::received(std::move(*frame));
}

asio::awaitable<std::optional<Frame>> OutboundReceiver::recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
        auto r = try_recv();
        if (r.ok()) co_return r.take_value();
        if (r.closed()) co_return std::nullopt;
        co_await async::detail::park(async::detail::list_of(s, &OutboundState::receivers),
                                     [&s] { return s->closed || !s->empty(); });
        if (async::detail::stop_requested(co_await asio::this_coro::cancellation_state)) {
            async::detail::throw_aborted();
        }
    }
}

void OutboundReceiver::close() {
    if (s_) s_->close(false);
}

void OutboundReceiver::set_rate(double bytes_per_second) {
    if (!s_) return;
    const std::size_t bound = stream_bound_at(bytes_per_second);
    std::vector<std::unique_ptr<Waiter>> woken;
    {
        std::lock_guard lock(s_->mutex);
        const bool grew = bound > s_->bound;
        s_->bound = bound;
        // Sends waiting for a lane to drain may fit now.
        if (grew) {
            for (auto& [id, l] : s_->lanes) {
                for (auto& w : l->senders.take_all()) woken.push_back(std::move(w));
            }
        }
    }
    async::detail::wake(std::move(woken));
}

std::size_t OutboundReceiver::stream_bound() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->bound;
}

std::size_t OutboundReceiver::size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->frames;
}

std::size_t OutboundReceiver::queued(std::uint32_t stream_id) const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    if (stream_id == 0) return s_->control.size();
    auto it = s_->lanes.find(stream_id);
    return it == s_->lanes.end() ? 0 : it->second->frames.size();
}

std::uint64_t OutboundReceiver::taken() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->taken;
}

std::shared_ptr<const OutboundReceiver> OutboundReceiver::view() const {
    return std::shared_ptr<const OutboundReceiver>(new OutboundReceiver(s_, false));
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity, OutboundQueueHooks hooks) {
    auto s = std::make_shared<OutboundState>(capacity, std::move(hooks));
    return {OutboundSender(s), OutboundReceiver(s)};
}

}  // namespace quirn::tunnel::detail
