#include "quirn/base/async/select.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/oneshot.hpp"
#include "quirn/base/async/timeout.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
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

// Queues as sources of a loop that waits through a bell.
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

    BellArm arm(std::size_t i, const Bell& b) {
        ++arms;
        return open[i] ? receivers[i].arm(b) : BellArm();
    }

    asio::awaitable<Event> next() {
        return next_ready<Event>(
            bell, N, [this](std::size_t i) { return poll(i); },
            [this](std::size_t i, const Bell& b) { return arm(i, b); });
    }

    std::size_t queued() const {
        std::size_t n = 0;
        for (const auto& rx : receivers) n += rx.size();
        return n;
    }

    std::array<std::optional<MpscSender<int>>, N> senders;
    std::array<MpscReceiver<int>, N> receivers;
    std::array<bool, N> open{};
    std::atomic<int> arms = 0;
    Bell bell;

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

TEST(NextReady, PollingStartsAtARandomSourceAndNeverArmsWhileOneIsReady) {
    constexpr std::size_t kSources = 4;
    constexpr int kCalls = 2000;
    auto q = make_queues<kSources>(kCalls);
    for (auto& tx : q->senders)
        for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(tx->try_send(i).ok());
    std::array<int, kSources> first{};
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        for (int call = 0; call < kCalls; ++call) {
            const Event e = co_await q->next();
            ++first[e.source];
        }
    }()));
    EXPECT_EQ(q->arms, 0) << "ready sources are polled, never waited for";
    // Each source comes first about a quarter of the time (500 of 2000); a fixed start would give one all of them.
    for (std::size_t i = 0; i < kSources; ++i) {
        EXPECT_GT(first[i], 350) << "source " << i;
        EXPECT_LT(first[i], 650) << "source " << i;
    }
}

TEST(NextReady, TheOneReadySourceIsTakenWithoutWaiting) {
    constexpr std::size_t kSources = 5;
    for (std::size_t ready = 0; ready < kSources; ++ready) {
        auto q = make_queues<kSources>(4);
        ASSERT_TRUE(q->senders[ready]->try_send(static_cast<int>(ready) * 10).ok());
        Event e;
        ASSERT_TRUE(run([&]() -> asio::awaitable<void> { e = co_await q->next(); }()));
        EXPECT_EQ(e.source, ready);
        EXPECT_EQ(e.value, static_cast<int>(ready) * 10);
        EXPECT_EQ(q->arms, 0);
        EXPECT_EQ(q->queued(), 0u);
    }
}

// Two sources ring together while the loop waits: the pass takes one item, the other stays in its queue and is
// taken by the next pass without waiting. None is lost.
TEST(NextReady, SourcesRingingTogetherLoseNothing) {
    constexpr std::size_t kSources = 3;
    auto q = make_queues<kSources>(4);
    std::vector<int> got;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // On the same thread, after the loop armed every source: both rings come before the loop runs again.
        spawn_detached(ex, hold([&]() -> asio::awaitable<void> {
            co_await until([&] { return q->arms == static_cast<int>(kSources); });
            EXPECT_TRUE(q->senders[0]->try_send(100).ok());
            EXPECT_TRUE(q->senders[2]->try_send(300).ok());
        }));
        const Event first = co_await q->next();
        got.push_back(*first.value);
        EXPECT_EQ(q->queued(), 1u) << "the other item is still queued";
        const Event second = co_await q->next();
        got.push_back(*second.value);
        EXPECT_EQ(q->arms, static_cast<int>(kSources)) << "the second item was taken without waiting";
    }()));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{100, 300}));
    EXPECT_EQ(q->queued(), 0u);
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

// A oneshot rings when its value comes or its sender goes without sending; a value already there rings at once and
// leaves nothing armed. Arming takes nothing.
TEST(NextReady, AOneshotRingsForItsValueAndForItsSendersEnd) {
    Bell bell;
    {
        auto [tx, rx] = make_oneshot<int>();
        auto armed = rx.arm(bell);
        EXPECT_TRUE(armed.armed());
        EXPECT_FALSE(bell.was_rung());
        EXPECT_TRUE(tx.send(1).ok());
        EXPECT_TRUE(bell.was_rung()) << "the value rings";
        bell.reset();
        auto at_once = rx.arm(bell);
        EXPECT_TRUE(bell.was_rung()) << "a value already there rings at once";
        EXPECT_FALSE(at_once.armed());
        EXPECT_EQ(rx.try_recv().take_value(), 1) << "arming took nothing";
    }
    {
        bell.reset();
        auto [tx, rx] = make_oneshot<int>();
        auto armed = rx.arm(bell);
        { auto gone = std::move(tx); }
        EXPECT_TRUE(bell.was_rung()) << "a sender that goes without sending rings";
        EXPECT_TRUE(rx.try_recv().closed());
    }
}

// A point in time rings once it has come (at once when it has already); an arm that went before its time rings
// nothing.
TEST(NextReady, APointInTimeRingsWhenItHasComeAndNotAfterItsArmWent) {
    Bell bell;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        auto past = BellArm::at(ex, std::chrono::steady_clock::now(), bell);
        EXPECT_TRUE(bell.was_rung()) << "a time that has come rings at once";
        EXPECT_FALSE(past.armed());

        bell.reset();
        const auto later = std::chrono::steady_clock::now() + 50ms;
        {
            auto dropped = BellArm::at(ex, std::chrono::steady_clock::now() + 5ms, bell);
            EXPECT_TRUE(dropped.armed());
        }
        auto armed = BellArm::at(ex, later, bell);
        EXPECT_TRUE(armed.armed());
        co_await bell.wait();
        EXPECT_GE(std::chrono::steady_clock::now(), later) << "only the arm that stayed rang";
    }()));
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

// Producers on other threads (waiting senders on their own strands, a plain thread, a watch writer) against one
// loop that keeps arming and disarming, with a point in time as a source that is due every millisecond. Every item
// arrives exactly once and in its producer's order, the watch's last value arrives, and the ticks come.
TEST(NextReadyStress, ProducersAndATickLoseNothing) {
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
            const asio::any_io_executor here = co_await asio::this_coro::executor;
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
                    if (poll_watch(wrx, watch_open)) return Event{i, wrx.get()};
                    return std::nullopt;
                }
                if (std::chrono::steady_clock::now() < next_tick) return std::nullopt;
                return Event{kTick, std::nullopt};
            };
            auto arm = [&](std::size_t i, const Bell& b) {
                if (i < kQueues) return q->arm(i, b);
                if (i == kWatch) return watch_open ? wrx.arm(b) : BellArm();
                return BellArm::at(here, next_tick, b);
            };
            auto all_closed = [&] {
                return !watch_open && std::none_of(q->open.begin(), q->open.end(), [](bool o) { return o; });
            };
            while (!all_closed()) {
                const Event e = co_await next_ready<Event>(q->bell, kSources, poll, arm);
                if (e.source == kTick) {
                    ++ticks;
                    next_tick += 1ms;
                } else if (e.source == kWatch) {
                    if (*e.value < last_watch) in_order = false;
                    last_watch = *e.value;
                } else {
                    if (*e.value != next[e.source]) in_order = false;
                    next[e.source] = *e.value + 1;
                    ++received;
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

}  // namespace
}  // namespace quirn::async
