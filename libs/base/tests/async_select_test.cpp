#include "quirn/base/async/select.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/timeout.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quirn::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Event {
    std::size_t source = 0;
    std::optional<int> value;  // none: the source closed
};

// Queues as sources, as a loop would keep them.
template <std::size_t N>
struct Queues {
    explicit Queues(std::size_t capacity) {
        for (std::size_t i = 0; i < N; ++i) {
            auto [tx, rx] = make_mpsc<int>(capacity);
            senders[i].emplace(std::move(tx));
            receivers[i] = std::move(rx);
        }
    }

    std::optional<Event> poll(std::size_t i) {
        auto v = poll_queue(receivers[i], open[i]);
        if (!v) return std::nullopt;
        return Event{i, *v};
    }

    asio::awaitable<Event> wait(std::size_t i) {
        ++waits;
        auto v = co_await wait_queue(receivers[i], open[i]);
        if (!v) open[i] = false;
        co_return Event{i, v};
    }

    asio::awaitable<std::vector<Event>> next() {
        return next_events<Event>(
            N, [this](std::size_t i) { return poll(i); }, [this](std::size_t i) { return wait(i); });
    }

    std::size_t queued() const {
        std::size_t n = 0;
        for (const auto& rx : receivers) n += rx.size();
        return n;
    }

    std::array<std::optional<MpscSender<int>>, N> senders;
    std::array<MpscReceiver<int>, N> receivers;
    std::array<bool, N> open{};
    std::atomic<int> waits = 0;

    Queues(const Queues&) = delete;
    Queues& operator=(const Queues&) = delete;

    void reset_open() { open.fill(true); }
};

template <std::size_t N>
std::unique_ptr<Queues<N>> make_queues(std::size_t capacity) {
    auto q = std::make_unique<Queues<N>>(capacity);
    q->reset_open();
    return q;
}

TEST(NextEvents, PollingStartsAtARandomSourceAndNeverWaitsWhileOneIsReady) {
    constexpr std::size_t kSources = 4;
    constexpr int kCalls = 2000;
    auto q = make_queues<kSources>(kCalls);
    for (auto& tx : q->senders)
        for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(tx->try_send(i).ok());
    std::array<int, kSources> first{};
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        for (int call = 0; call < kCalls; ++call) {
            auto events = co_await q->next();
            EXPECT_EQ(events.size(), 1u) << "a poll returns one event";
            if (!events.empty()) ++first[events.front().source];
        }
    }()));
    EXPECT_EQ(q->waits, 0) << "ready sources are polled, never waited for";
    // Each source comes first about a quarter of the time (500 of 2000); a fixed start would give one all of them.
    for (std::size_t i = 0; i < kSources; ++i) {
        EXPECT_GT(first[i], 350) << "source " << i;
        EXPECT_LT(first[i], 650) << "source " << i;
    }
}

TEST(NextEvents, TheOneReadySourceIsTakenWithoutWaiting) {
    constexpr std::size_t kSources = 5;
    for (std::size_t ready = 0; ready < kSources; ++ready) {
        auto q = make_queues<kSources>(4);
        ASSERT_TRUE(q->senders[ready]->try_send(static_cast<int>(ready) * 10).ok());
        std::vector<Event> events;
        ASSERT_TRUE(run([&]() -> asio::awaitable<void> { events = co_await q->next(); }()));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].source, ready);
        EXPECT_EQ(events[0].value, static_cast<int>(ready) * 10);
        EXPECT_EQ(q->waits, 0);
        EXPECT_EQ(q->queued(), 0u);
    }
}

struct BatchCase {
    const char* name;
    // The wait of source i; sources it does not finish wait forever.
    std::function<asio::awaitable<Event>(std::size_t, std::chrono::steady_clock::time_point)> wait;
    std::vector<std::size_t> finished;  // sorted
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class NextEventsBatch : public ::testing::TestWithParam<BatchCase> {};

// Waits that finished before the group called the others off are all returned, each once.
TEST_P(NextEventsBatch, ReturnsEveryWaitThatFinished) {
    const auto due = std::chrono::steady_clock::now();
    std::vector<Event> events;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        events = co_await next_events<Event>(
            6, [](std::size_t) { return std::optional<Event>(); },
            [&](std::size_t i) { return GetParam().wait(i, due); });
    }()));
    std::vector<std::size_t> got;
    for (const auto& e : events) got.push_back(e.source);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, GetParam().finished);
}

asio::awaitable<Event> at_once_or_never(std::size_t i, std::chrono::steady_clock::time_point) {
    if (i == 1 || i == 3 || i == 4) co_return Event{i, static_cast<int>(i)};
    co_await never();
    co_return Event{};
}

asio::awaitable<Event> timer_or_never(std::size_t i, std::chrono::steady_clock::time_point due) {
    if (i != 0 && i != 2) co_await never();
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Event{i, static_cast<int>(i)};
}

INSTANTIATE_TEST_SUITE_P(All, NextEventsBatch,
                         ::testing::Values(BatchCase{"WaitsDoneAtOnce", at_once_or_never, {1, 3, 4}},
                                           BatchCase{"TimersDueTogether", timer_or_never, {0, 2}}),
                         [](const auto& p) { return std::string(p.param.name); });

// Two parked waits are woken together: the one that runs first wins and the other is called off after it was
// woken. An item is then either returned or still in its queue, never gone.
TEST(NextEvents, AWaitCalledOffAfterItWasWokenTakesNothing) {
    constexpr std::size_t kSources = 3;
    auto q = make_queues<kSources>(4);
    std::vector<int> got;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // On the same thread, after the waits parked: both wake-ups are queued before either runs.
        spawn_detached(ex, hold([&]() -> asio::awaitable<void> {
            co_await until([&] { return q->waits == static_cast<int>(kSources); });
            EXPECT_TRUE(q->senders[0]->try_send(100).ok());
            EXPECT_TRUE(q->senders[2]->try_send(300).ok());
        }));
        auto first = co_await q->next();
        EXPECT_EQ(q->waits, static_cast<int>(kSources));
        for (const auto& e : first) got.push_back(*e.value);
        EXPECT_EQ(got.size() + q->queued(), 2u) << "each item returned or still queued";
        while (got.size() < 2) {
            auto more = co_await q->next();
            for (const auto& e : more) got.push_back(*e.value);
        }
    }()));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{100, 300}));
    EXPECT_EQ(q->queued(), 0u);
}

// A caller aborted while it waits ends like any aborted wait and takes nothing.
TEST(NextEvents, AbortedCallerTakesNothing) {
    constexpr std::size_t kSources = 3;
    auto q = make_queues<kSources>(4);
    asio::io_context io(1);
    Task t = Task::spawn(io.get_executor(), hold([&]() -> asio::awaitable<void> {
        (void)co_await q->next();
        ADD_FAILURE() << "no event was sent";
    }));
    std::thread runner([&io] { io.run(); });
    while (q->waits < static_cast<int>(kSources)) std::this_thread::yield();
    t.abort();
    runner.join();  // the task was the only work
    EXPECT_TRUE(t.is_finished());
    EXPECT_EQ(t.exception(), nullptr) << "ended by its cancellation";
    for (auto& tx : q->senders) EXPECT_TRUE(tx->try_send(1).ok());
    EXPECT_EQ(q->queued(), kSources);
}

// Closed sources: a closed queue's items still arrive, a watch's last value before its close arrives, then both
// are switched off; a queue closing while waited on gives one closing event; with every source closed the loop
// waits for ever.
TEST(NextEvents, ClosedSourcesDeliverWhatTheyHoldThenFallSilent) {
    auto [qtx, qrx] = make_mpsc<int>(4);
    auto [late_tx, late_rx] = make_mpsc<int>(4);
    auto [wtx, wrx] = make_watch(0);
    std::optional<MpscSender<int>> late(std::move(late_tx));
    EXPECT_TRUE(qtx.try_send(1).ok());
    EXPECT_TRUE(qtx.try_send(2).ok());
    qtx = {};
    wtx.send(7);
    { auto gone = std::move(wtx); }
    std::array<bool, 3> open{true, true, true};
    int waits = 0;
    auto poll = [&](std::size_t i) -> std::optional<Event> {
        if (i == 0) {
            auto v = poll_queue(qrx, open[0]);
            return v ? std::optional<Event>(Event{0, *v}) : std::nullopt;
        }
        if (i == 1) return poll_watch(wrx, open[1]) ? std::optional<Event>(Event{1, wrx.get()}) : std::nullopt;
        auto v = poll_queue(late_rx, open[2]);
        return v ? std::optional<Event>(Event{2, *v}) : std::nullopt;
    };
    auto wait = [&](std::size_t i) -> asio::awaitable<Event> {
        ++waits;
        return [](std::size_t source, auto& q, auto& w, auto& l, std::array<bool, 3>& o) -> asio::awaitable<Event> {
            if (source == 0) {
                auto v = co_await wait_queue(q, o[0]);
                co_return Event{0, v};
            }
            if (source == 1) {
                const bool changed = co_await wait_watch(w, o[1]);
                co_return Event{1, changed ? std::optional<int>(w.get()) : std::nullopt};
            }
            auto v = co_await wait_queue(l, o[2]);
            if (!v) o[2] = false;
            co_return Event{2, v};
        }(i, qrx, wrx, late_rx, open);
    };
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        std::vector<std::pair<std::size_t, std::optional<int>>> got;
        while (got.size() < 3) {
            auto events = co_await next_events<Event>(3, poll, wait);
            for (auto& e : events) got.emplace_back(e.source, e.value);
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::optional<int>>>{{0, 1}, {0, 2}, {1, 7}}));
        EXPECT_EQ(waits, 0) << "everything was ready";

        // The closed queue and watch are switched off on the next pass; the open queue closes while waited on.
        auto ex = co_await asio::this_coro::executor;
        spawn_detached(ex, hold([&]() -> asio::awaitable<void> {
            co_await until([&] { return waits == 3; });
            late.reset();
        }));
        auto closing = co_await next_events<Event>(3, poll, wait);
        EXPECT_FALSE(open[0]);
        EXPECT_FALSE(open[1]);
        EXPECT_EQ(closing.size(), 1u);
        for (const auto& e : closing) {
            EXPECT_EQ(e.source, 2u);
            EXPECT_EQ(e.value, std::nullopt);
        }
        EXPECT_FALSE(open[2]);

        // Nothing can be taken any more, so racing it against a timer loses nothing.
        auto silent = next_events<Event>(3, poll, wait);
        EXPECT_FALSE(co_await with_timeout(std::move(silent), 30ms)) << "closed sources never finish a wait";
    }()));
}

// Producers on other threads (waiting senders on their own strands, a plain thread, a watch writer) against one
// loop whose passes keep calling waits off, with a timer source that is due every millisecond. Every item arrives
// exactly once and in its producer's order; the watch's last value arrives.
TEST(NextEventsStress, ProducersOnOtherThreadsLoseNothing) {
#if defined(__SANITIZE_THREAD__)
    constexpr int kItems = 300;
#else
    constexpr int kItems = 2000;
#endif
    constexpr std::size_t kQueues = 4;  // the last one is fed by a plain thread
    constexpr std::size_t kWatch = kQueues;
    constexpr std::size_t kTick = kQueues + 1;
    constexpr std::size_t kSources = kQueues + 2;
    auto q = make_queues<kQueues>(4);
    auto [wtx, wrx] = make_watch(0);
    std::optional<WatchSender<int>> watch_tx(std::move(wtx));
    std::array<int, kQueues> next{};
    bool in_order = true;
    int received = 0;
    int last_watch = 0;
    int ticks = 0;
    bool watch_open = true;

    std::thread plain([s = std::move(*q->senders[kQueues - 1])]() {
        for (int i = 0; i < kItems; ++i) {
            for (;;) {
                auto r = s.try_send(i);
                if (r.ok()) break;
                ASSERT_TRUE(r.full());
                std::this_thread::yield();
            }
        }
    });
    q->senders[kQueues - 1].reset();
    std::thread writer([&watch_tx] {
        for (int i = 1; i <= kItems; ++i) {
            watch_tx->send(i);
            if (i % 16 == 0) std::this_thread::yield();
        }
        watch_tx.reset();
    });

    ASSERT_TRUE(run(
        [&]() -> asio::awaitable<void> {
            auto ex = base_executor(co_await asio::this_coro::executor);
            for (std::size_t p = 0; p + 1 < kQueues; ++p) {
                spawn_detached(ex, [](MpscSender<int> s) -> asio::awaitable<void> {
                    for (int i = 0; i < kItems; ++i) EXPECT_TRUE((co_await s.send(i)).ok());
                }(std::move(*q->senders[p])));
                q->senders[p].reset();
            }
            auto next_tick = std::chrono::steady_clock::now();
            auto poll = [&](std::size_t i) -> std::optional<Event> {
                if (i < kQueues) return q->poll(i);
                if (i == kWatch) {
                    return poll_watch(wrx, watch_open) ? std::optional<Event>(Event{i, wrx.get()}) : std::nullopt;
                }
                if (std::chrono::steady_clock::now() < next_tick) return std::nullopt;
                return Event{kTick, std::nullopt};
            };
            auto wait = [&](std::size_t i) -> asio::awaitable<Event> {
                if (i < kQueues) return q->wait(i);
                if (i == kWatch) {
                    return [](WatchReceiver<int>& w, bool open, std::size_t source) -> asio::awaitable<Event> {
                        const bool changed = co_await wait_watch(w, open);
                        co_return Event{source, changed ? std::optional<int>(w.get()) : std::nullopt};
                    }(wrx, watch_open, i);
                }
                return [](std::chrono::steady_clock::time_point due, std::size_t source) -> asio::awaitable<Event> {
                    asio::steady_timer timer(co_await asio::this_coro::executor, due);
                    co_await timer.async_wait(asio::use_awaitable);
                    co_return Event{source, std::nullopt};
                }(next_tick, i);
            };
            auto all_closed = [&] {
                return watch_open == false && std::none_of(q->open.begin(), q->open.end(), [](bool o) { return o; });
            };
            while (!all_closed()) {
                auto events = co_await next_events<Event>(kSources, poll, wait);
                for (auto& e : events) {
                    if (e.source == kTick) {
                        ++ticks;
                        next_tick += 1ms;
                    } else if (e.source == kWatch) {
                        if (!e.value) {
                            watch_open = false;
                        } else {
                            if (*e.value < last_watch) in_order = false;
                            last_watch = *e.value;
                        }
                    } else if (e.value) {
                        if (*e.value != next[e.source]) in_order = false;
                        next[e.source] = *e.value + 1;
                        ++received;
                    }
                }
            }
        }(),
        4, 60000ms));
    plain.join();
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, static_cast<int>(kQueues) * kItems);
    EXPECT_EQ(last_watch, kItems) << "the watch's last value before its close";
    EXPECT_GT(ticks, 0);
}

// next_ready ---------------------------------------------------------------------------------------

// Two queues and a watch as the sources of a loop that waits through a bell.
struct Armed {
    Armed() {
        auto [tx0, rx0] = make_mpsc<int>(4);
        auto [tx1, rx1] = make_mpsc<int>(4);
        tx[0].emplace(std::move(tx0));
        tx[1].emplace(std::move(tx1));
        rx[0] = std::move(rx0);
        rx[1] = std::move(rx1);
        watch = watch_tx->subscribe();
    }

    std::optional<Event> poll(std::size_t i) {
        if (i == 2) return poll_watch(watch, open[2]) ? std::optional<Event>(Event{2, watch.get()}) : std::nullopt;
        auto v = poll_queue(rx[i], open[i]);
        if (!v) return std::nullopt;
        return Event{i, *v};
    }
    BellArm arm(std::size_t i, const Bell& b) {
        ++arms;
        if (!open[i]) return BellArm();
        if (i == 2) return watch.arm(b);
        return rx[i].arm(b);
    }
    asio::awaitable<Event> next() {
        return next_ready<Event>(
            bell, 3, [this](std::size_t i) { return poll(i); },
            [this](std::size_t i, const Bell& b) { return arm(i, b); });
    }
    // The next `n` events as (source, value), sorted: the order of ready sources is random.
    asio::awaitable<std::vector<std::pair<std::size_t, std::optional<int>>>> next_sorted(int n) {
        std::vector<std::pair<std::size_t, std::optional<int>>> got;
        for (int i = 0; i < n; ++i) {
            const Event e = co_await next();
            got.emplace_back(e.source, e.value);
        }
        std::sort(got.begin(), got.end());
        co_return got;
    }

    Bell bell;
    std::array<std::optional<MpscSender<int>>, 2> tx;
    std::array<MpscReceiver<int>, 2> rx;
    std::optional<WatchSender<int>> watch_tx{WatchSender<int>(0)};
    WatchReceiver<int> watch;
    std::array<bool, 3> open{true, true, true};
    std::atomic<int> arms = 0;
};

// A loop that waits takes only the event that woke it, and the arms of the other sources are gone afterwards: a
// later item of such a source does not ring the bell, and is taken by the next pass without waiting.
TEST(NextReady, TakesWhatRangAndLeavesNoArmBehind) {
    Armed a;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        spawn_detached(ex, hold([&]() -> asio::awaitable<void> {
            co_await until([&] { return a.arms == 3; });
            EXPECT_TRUE(a.tx[1]->try_send(5).ok());
        }));
        const Event first = co_await a.next();
        EXPECT_EQ(first.source, 1u);
        EXPECT_EQ(first.value, 5);

        a.bell.reset();
        EXPECT_TRUE(a.tx[0]->try_send(6).ok());
        a.watch_tx->send(7);
        EXPECT_FALSE(a.bell.was_rung()) << "no source holds an arm after the wait";
        const int arms_before = a.arms;
        const auto got = co_await a.next_sorted(2);
        EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::optional<int>>>{{0, 6}, {2, 7}}));
        EXPECT_EQ(a.arms, arms_before) << "ready sources are polled, not waited for";
    }()));
}

// A source that is ready while the loop arms (an item that came after the poll) rings at once: no wake-up is lost.
TEST(NextReady, ASourceReadyWhileArmingRingsAtOnce) {
    Armed a;
    EXPECT_TRUE(a.tx[0]->try_send(1).ok());
    auto arm = a.rx[0].arm(a.bell);
    EXPECT_TRUE(a.bell.was_rung());
    EXPECT_FALSE(arm.armed());
    a.bell.reset();
    auto watch_arm = a.watch.arm(a.bell);
    EXPECT_TRUE(watch_arm.armed());
    a.watch_tx->send(2);
    EXPECT_TRUE(a.bell.was_rung()) << "a write rings an armed bell";
}

// An aborted loop ends like any aborted wait, takes nothing and leaves no arm: later items stay queued.
TEST(NextReady, AbortedCallerTakesNothing) {
    Armed a;
    asio::io_context io(1);
    Task t = Task::spawn(io.get_executor(), hold([&]() -> asio::awaitable<void> {
        (void)co_await a.next();
        ADD_FAILURE() << "no event was sent";
    }));
    std::thread runner([&io] { io.run(); });
    while (a.arms < 3) std::this_thread::yield();
    t.abort();
    runner.join();  // the task was the only work
    EXPECT_TRUE(t.is_finished());
    EXPECT_EQ(t.exception(), nullptr) << "ended by its cancellation";
    a.bell.reset();
    EXPECT_TRUE(a.tx[0]->try_send(1).ok());
    EXPECT_TRUE(a.tx[1]->try_send(2).ok());
    EXPECT_FALSE(a.bell.was_rung());
    EXPECT_EQ(a.rx[0].size() + a.rx[1].size(), 2u);
}

// Closed sources deliver what they hold, are then switched off by their poll and never armed again; a source
// closing while the loop waits rings it.
TEST(NextReady, ClosedSourcesDeliverWhatTheyHoldThenFallSilent) {
    Armed a;
    EXPECT_TRUE(a.tx[0]->try_send(1).ok());
    a.tx[0].reset();
    a.watch_tx->send(3);
    a.watch_tx.reset();
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        const auto got = co_await a.next_sorted(2);
        EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::optional<int>>>{{0, 1}, {2, 3}}));

        auto ex = co_await asio::this_coro::executor;
        spawn_detached(ex, hold([&]() -> asio::awaitable<void> {
            co_await until([&] { return a.arms >= 3; });
            EXPECT_FALSE(a.open[0]);
            EXPECT_FALSE(a.open[2]);
            a.tx[1].reset();
        }));
        auto silent = a.next();
        EXPECT_FALSE(co_await with_timeout(std::move(silent), 30ms)) << "closed sources never ring";
        EXPECT_FALSE(a.open[1]) << "the queue that closed while waited on was polled and switched off";
    }()));
}

// Producers on other threads (a waiting sender on its own strand, a plain thread, a watch writer) against one loop
// that keeps arming and disarming: every item arrives exactly once and in order, and the watch's last value arrives.
TEST(NextReadyStress, ProducersOnOtherThreadsLoseNothing) {
#if defined(__SANITIZE_THREAD__)
    constexpr int kItems = 300;
#else
    constexpr int kItems = 3000;
#endif
    Armed a;
    std::thread plain([s = std::move(*a.tx[1])]() {
        for (int i = 0; i < kItems; ++i) {
            for (;;) {
                auto r = s.try_send(i);
                if (r.ok()) break;
                ASSERT_TRUE(r.full());
                std::this_thread::yield();
            }
        }
    });
    a.tx[1].reset();
    std::thread writer([&a] {
        for (int i = 1; i <= kItems; ++i) {
            a.watch_tx->send(i);
            if (i % 16 == 0) std::this_thread::yield();
        }
        a.watch_tx.reset();
    });
    std::array<int, 2> next{};
    int last_watch = 0;
    ASSERT_TRUE(run(
        [&]() -> asio::awaitable<void> {
            auto ex = base_executor(co_await asio::this_coro::executor);
            spawn_detached(ex, [](MpscSender<int> s) -> asio::awaitable<void> {
                for (int i = 0; i < kItems; ++i) EXPECT_TRUE((co_await s.send(i)).ok());
            }(std::move(*a.tx[0])));
            a.tx[0].reset();
            for (;;) {
                const Event e = co_await a.next();
                if (e.source == 2) {
                    EXPECT_GE(*e.value, last_watch);
                    last_watch = *e.value;
                } else if (e.value) {
                    EXPECT_EQ(*e.value, next[e.source]);
                    ++next[e.source];
                }
                if (next[0] == kItems && next[1] == kItems && last_watch == kItems) break;
            }
        }(),
        3, 20000ms));
    plain.join();
    writer.join();
    EXPECT_EQ(next[0], kItems);
    EXPECT_EQ(next[1], kItems);
    EXPECT_EQ(last_watch, kItems);
}

}  // namespace
}  // namespace quirn::async
