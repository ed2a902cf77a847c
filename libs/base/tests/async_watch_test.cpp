/*
 * Tests for the watch channel, where each receiver tracks the version of the shared value it has
 * seen. Writes between reads merge into one change; get() and read() leave a change pending, while
 * get_and_mark_seen() and changed() consume it. A new or copied receiver takes over the seen
 * version of that moment. Further cases check that every write wakes every waiting receiver, what
 * changed() reports once the last sender is gone, and a stress run with writers on threads and in
 * tasks.
 */
#include "quirn/base/async/watch.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/timeout.hpp"

#include <atomic>
#include <ostream>
#include <string>

namespace quirn::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct State {
    // The counter the tests compare; `code` only carries a second field.
    int phase = 0;
    std::string code;
};

TEST(Watch, NewReceiverCountsTheCurrentValueAsSeen) {
    WatchSender<State> tx(State{1, "a"});
    auto rx = tx.subscribe();
    // subscribe() counts the value current at that time as seen: `rx` subscribed before
    // send_modify and sees that write as new, while `late` subscribed after it and does not.
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.get().phase, 1);
    tx.send_modify([](State& s) { s.phase = 2; });
    auto late = tx.subscribe();
    EXPECT_TRUE(rx.has_changed());
    EXPECT_FALSE(late.has_changed()) << "subscribed after the write";
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        // `late` has nothing unseen, so changed() waits until the 20 ms limit runs out and gives
        // an empty result.
        EXPECT_FALSE(co_await with_timeout(late.changed(), 20ms)) << "first woken by the next write";
    }()));
}

TEST(Watch, WritesBetweenReadsCoalesce) {
    auto [tx, rx] = make_watch(State{});
    // Five writes land before any read.
    for (int i = 1; i <= 5; ++i) tx.send_modify([i](State& s) { s.phase = i; });
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        // changed() returns true at once, and only phase 5 is visible; the four earlier values are
        // gone.
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.get().phase, 5);
        EXPECT_FALSE(rx.has_changed());
        EXPECT_FALSE(co_await with_timeout(rx.changed(), 20ms)) << "five writes are one change";
    }()));
}

TEST(Watch, ReadWithoutMarkingLeavesTheChangePending) {
    auto [tx, rx] = make_watch(State{});
    tx.send(State{3, "x"});
    EXPECT_EQ(rx.get().code, "x");
    EXPECT_EQ(rx.read([](const State& s) { return s.phase; }), 3);
    EXPECT_TRUE(rx.has_changed()) << "get() and read() do not mark seen";
    // The copy takes over the seen version, and from then on the two receivers mark seen
    // separately.
    auto copy = rx;
    EXPECT_TRUE(copy.has_changed()) << "a copy starts with the same seen version";
    EXPECT_EQ(rx.get_and_mark_seen().phase, 3);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await copy.changed()) << "returns at once for the pending change";
        EXPECT_FALSE(copy.has_changed());
    }()));
}

TEST(Watch, SendModifyReturnsWhatTheWriterReturns) {
    WatchSender<State> tx(State{});
    // send_modify hands back the writer's result, here a copy of the modified State.
    const State after = tx.send_modify([](State& s) {
        s.phase = 4;
        return s;
    });
    EXPECT_EQ(after.phase, 4);
    EXPECT_EQ(tx.get().phase, 4);
}

// Every write, also one that changes nothing, wakes every waiting receiver.
TEST(Watch, EveryWriteWakesEveryReceiver) {
    // Each of the 4 receivers loops on changed() and counts its wakes; changed() returns false
    // once the sender is gone, which ends the loop.
    constexpr int kReceivers = 4;
    constexpr int kWrites = 20;
    WatchSender<State> tx(State{});
    std::atomic<int> waiting = 0;
    std::vector<int> wakes(kReceivers, 0);
    ASSERT_TRUE(run(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<Task> receivers;
            for (int r = 0; r < kReceivers; ++r) {
                receivers.push_back(Task::spawn(ex, hold([&, r, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
                    for (;;) {
                        // Each receiver bumps `waiting` before every park, so all four have parked
                        // once at 4 and again after write w at 4 × (w + 1); after the last write
                        // that makes 4 × 21.
                        ++waiting;
                        const bool alive = co_await rx.changed();
                        if (!alive) co_return;
                        ++wakes[static_cast<std::size_t>(r)];
                    }
                })));
            }
            for (int w = 1; w <= kWrites; ++w) {
                co_await until([&] { return waiting == kReceivers * w; });  // all parked again
                // `++waiting` comes just before the receiver suspends in changed(), so two yields
                // give it time to get there. The write changes nothing yet must still wake all
                // four.
                co_await yield(2);
                tx.send_modify([](State&) {});
            }
            co_await until([&] { return waiting == kReceivers * (kWrites + 1); });
            { auto gone = std::move(tx); }
            for (auto& t : receivers) {
                const bool joined = co_await t.join(1s);
                EXPECT_TRUE(joined);
            }
        }(),
        3));
    // Each receiver woke once per write: 20 wakes.
    for (int r = 0; r < kReceivers; ++r) EXPECT_EQ(wakes[static_cast<std::size_t>(r)], kWrites) << r;
}

struct SenderGoneCase {
    const char* name;
    bool unseen_write;    // a write the receiver has not seen yet when the last sender goes
    bool keep_copy;       // a copy of the sender stays
    bool while_waiting;   // the last sender goes while the receiver waits
    std::vector<bool> expected;  // results of successive changed() calls (a timeout counts as "waits")
    // The expected rx.is_closed() once the test ends.
    bool closed;

    friend void PrintTo(const SenderGoneCase& c, std::ostream* os) { *os << c.name; }
};

class WatchSenderGone : public ::testing::TestWithParam<SenderGoneCase> {};

TEST_P(WatchSenderGone, ReportsUnseenVersionsFirst) {
    const auto& c = GetParam();
    auto tx = std::make_unique<WatchSender<int>>(0);
    auto rx = tx->subscribe();
    // The copy lives until the test ends, so tx.reset() does not drop the last sender.
    auto copy = c.keep_copy ? std::make_unique<WatchSender<int>>(*tx) : nullptr;
    if (c.unseen_write) tx->send(1);
    std::vector<bool> got;
    bool waited = false;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        if (c.while_waiting) {
            // The dropper resets `tx` 10 ms in, while the main coroutine is parked in changed();
            // that wait must then return false.
            Task dropper = Task::spawn(co_await asio::this_coro::executor, hold([&]() -> asio::awaitable<void> {
                co_await sleep(10ms);
                tx.reset();
            }));
            got.push_back(co_await rx.changed());
            co_await dropper.join();
        } else {
            tx.reset();
        }
        // Calls changed() until the listed number of results is reached; a timeout means the call
        // waits, and that ends the loop.
        for (std::size_t i = got.size(); i < c.expected.size(); ++i) {
            auto r = co_await with_timeout(rx.changed(), 20ms);
            if (!r) {
                waited = true;
                break;
            }
            got.push_back(*r);
        }
    }()));
    // CopyKeepsItOpen lists {true, false}: the unseen write gives true, the next call waits
    // because the copy keeps the watch open, so one result fewer than listed arrives.
    if (c.keep_copy) {
        EXPECT_TRUE(waited) << "a sender copy keeps the watch open";
        EXPECT_EQ(got.size() + 1, c.expected.size());
    } else {
        // For UnseenWriteFirst, the pending write of 1 is reported once, then each further call
        // returns false at once: {true, false, false}.
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(rx.is_closed(), c.closed);
    EXPECT_EQ(rx.get(), c.unseen_write ? 1 : 0) << "the value stays readable";
}

INSTANTIATE_TEST_SUITE_P(
    All, WatchSenderGone,
    ::testing::Values(SenderGoneCase{"NothingUnseen", false, false, false, {false, false}, true},
                      SenderGoneCase{"UnseenWriteFirst", true, false, false, {true, false, false}, true},
                      SenderGoneCase{"WokenWhileWaiting", false, false, true, {false, false}, true},
                      SenderGoneCase{"CopyKeepsItOpen", true, true, false, {true, false}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Writers on several threads and tasks, receivers that mark and do not mark: each receiver sees values that only
// grow and ends with the last one.
TEST(WatchStress, ConcurrentWritersAndReceivers) {
    constexpr int kWriterTasks = 3;
    constexpr int kWriterThreads = 2;
    constexpr int kWrites = 2000;
    constexpr int kReceivers = 6;
    // Five writers times 2000 increments give a total of 10000; every increment must count, so
    // each receiver's final phase is 10000 whatever the interleaving.
    constexpr int kTotal = (kWriterTasks + kWriterThreads) * kWrites;
    auto tx = std::make_unique<WatchSender<State>>(State{});
    std::vector<int> last(kReceivers, -1);
    std::atomic<bool> monotonic = true;
    ASSERT_TRUE(run(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<Task> tasks;
            for (int r = 0; r < kReceivers; ++r) {
                tasks.push_back(Task::spawn(ex, hold([&, r, rx = tx->subscribe()]() mutable -> asio::awaitable<void> {
                    int seen = 0;
                    for (;;) {
                        bool more = false;
                        // Receivers 2 and 5 wait with a 200 µs limit and retry after a timeout.
                        // Odd receivers read with get() and leave marking to the next changed(),
                        // which then returns at once.
                        if (r % 3 == 2) {
                            auto w = co_await with_timeout(rx.changed(), 200us);
                            if (!w) continue;
                            more = *w;
                        } else {
                            more = co_await rx.changed();
                        }
                        if (!more) break;
                        const int v = r % 2 ? rx.get().phase : rx.get_and_mark_seen().phase;
                        if (v < seen) monotonic = false;
                        seen = v;
                    }
                    // After changed() has returned false, the value still readable must be the
                    // final one.
                    last[static_cast<std::size_t>(r)] = rx.get().phase;
                })));
            }
            std::vector<Task> writers;
            for (int w = 0; w < kWriterTasks; ++w) {
                // Each writer works through its own copy of the sender. Because a copy keeps the
                // watch open, the receivers can end only once `tx` and these copies are all gone.
                writers.push_back(Task::spawn(ex, hold([&, s = *tx]() mutable -> asio::awaitable<void> {
                    for (int i = 0; i < kWrites; ++i) {
                        s.send_modify([](State& st) { ++st.phase; });
                        if (i % 16 == 0) co_await yield();
                    }
                })));
            }
            std::vector<std::thread> threads;
            for (int w = 0; w < kWriterThreads; ++w) {
                threads.emplace_back([&, s = *tx] {
                    for (int i = 0; i < kWrites; ++i) s.send_modify([](State& st) { ++st.phase; });
                });
            }
            for (auto& t : writers) co_await t.join();
            for (auto& t : threads) t.join();
            // The original sender is dropped only after every writer task and thread has finished.
            tx.reset();
            for (auto& t : tasks) EXPECT_TRUE(co_await t.join(2s));
        }(),
        4, 15000ms));
    EXPECT_TRUE(monotonic);
    for (int r = 0; r < kReceivers; ++r) EXPECT_EQ(last[static_cast<std::size_t>(r)], kTotal) << r;
}

}  // namespace
}  // namespace quirn::async
