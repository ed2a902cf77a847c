/*
 * Tests the bounded multi-producer single-consumer channel from make_mpsc: order, sender counting,
 * capacity, closing with buffered items, put_back, full versus closed, cancelled receives and
 * sends, and a stress run. The channel closes when the receiver closes or is destroyed, or when
 * the last sender copy is gone. Buffered items survive a close, and a refused value comes back in
 * the send result. Coroutines are driven through run and helpers from async_test_support.
 */
#include "quirn/base/async/mpsc.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quirn::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Copies of a sender feed one queue, and items keep send order across copies. The queue only
// reports closed once every copy has been destroyed.
TEST(Mpsc, KeepsOrderAndCountsSenderCopies) {
    auto [tx, rx] = make_mpsc<std::string>(4);
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send("a").ok());
    EXPECT_TRUE(tx2.try_send("b").ok());
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx.try_recv().take_value(), "a");
    EXPECT_EQ(rx.try_recv().take_value(), "b");
    EXPECT_TRUE(rx.try_recv().empty());

    { auto gone = std::move(tx); }
    // Moving into a scoped variable destroys the sender when the block ends.
    EXPECT_TRUE(rx.try_recv().empty()) << "a sender copy is still there";
    EXPECT_FALSE(tx2.is_closed());
    { auto gone = std::move(tx2); }
    EXPECT_TRUE(rx.try_recv().closed());
}

// The first send fits and the second is full, so capacity 0 behaves as capacity 1.
TEST(Mpsc, CapacityZeroMeansOne) {
    auto [tx, rx] = make_mpsc<int>(0);
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_TRUE(tx.try_send(2).full());
}

// How the queue gets closed while it holds items.
enum class CloseBy { ReceiverClose, LastSenderGone };
const char* name_of(CloseBy c) { return c == CloseBy::ReceiverClose ? "ReceiverClose" : "LastSenderGone"; }
void PrintTo(CloseBy c, std::ostream* os) { *os << name_of(c); }

class MpscCloseWithItems : public ::testing::TestWithParam<CloseBy> {};

TEST_P(MpscCloseWithItems, KeepsBufferedItemsThenEnds) {
    auto [tx, rx] = make_mpsc<int>(8);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i).ok());
    // Kept so a sender still exists when the receiver closes; in the other mode both copies must
    // go to close the queue.
    auto probe = tx;  // stays for the try_send check when the receiver closes
    if (GetParam() == CloseBy::ReceiverClose) {
        rx.close();
        auto r = probe.try_send(4);
        EXPECT_TRUE(r.closed());
        EXPECT_EQ(r.value(), 4) << "a refused value is handed back";
        EXPECT_TRUE(probe.is_closed());
    } else {
        { auto gone = std::move(tx); }
        { auto gone = std::move(probe); }
    }
    std::vector<int> got;
    bool ended = false;
    // Both ways of closing must still deliver the three buffered items, then end the receive loop.
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        for (;;) {
            auto v = co_await rx.recv();
            // An empty optional from recv means closed and drained.
            if (!v) break;
            got.push_back(*v);
        }
        ended = true;
    }()));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(rx.try_recv().closed());
}

INSTANTIATE_TEST_SUITE_P(All, MpscCloseWithItems, ::testing::Values(CloseBy::ReceiverClose, CloseBy::LastSenderGone),
                         [](const auto& p) { return std::string(name_of(p.param)); });

// An item received but not used goes back in front: it comes first again, ahead of what was queued since, also
// when that takes the queue beyond its capacity and after the queue has closed.
TEST(Mpsc, PutBackComesFirstAgainBeyondCapacityAndAfterClose) {
    // Capacity 2, filled and then emptied by two receives.
    auto [tx, rx] = make_mpsc<int>(2);
    ASSERT_TRUE(tx.try_send(1).ok());
    ASSERT_TRUE(tx.try_send(2).ok());
    auto one = rx.try_recv().take_value();
    auto two = rx.try_recv().take_value();
    ASSERT_TRUE(one && two);
    ASSERT_TRUE(tx.try_send(3).ok());
    // Putting back two before one leaves the queue as 1, 2, 3, a size of 3 above the capacity of
    // 2.
    rx.put_back(*two);
    rx.put_back(*one);
    EXPECT_EQ(rx.size(), 3u);
    EXPECT_TRUE(tx.try_send(4).full()) << "beyond its capacity the queue takes nothing new";
    { auto gone = std::move(tx); }  // the last sender: the queue closes
    std::vector<int> got;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        auto first = co_await rx.recv();
        if (!first) co_return;
        got.push_back(*first);
        // Put back after close: the next recv must return 1 again, giving 1, 1, 2, 3 in all.
        rx.put_back(*first);
        for (;;) {
            auto v = co_await rx.recv();
            if (!v) break;
            got.push_back(*v);
        }
    }()));
    EXPECT_EQ(got, (std::vector<int>{1, 1, 2, 3}));
    EXPECT_TRUE(rx.try_recv().closed());
}

// How blocked senders learn that nobody will receive.
enum class ReceiverEnd { Close, Destroy };
const char* name_of(ReceiverEnd e) { return e == ReceiverEnd::Close ? "Close" : "Destroy"; }
void PrintTo(ReceiverEnd e, std::ostream* os) { *os << name_of(e); }

class MpscBlockedSenders : public ::testing::TestWithParam<ReceiverEnd> {};

TEST_P(MpscBlockedSenders, AreWokenWithClosedAndGetTheirValuesBack) {
    // Capacity 1, filled with 0, so every blocking send below parks.
    auto [tx, rx_] = make_mpsc<int>(1);
    // Kept in a unique_ptr so the Destroy mode can end the receiver while tx is still alive.
    auto rx = std::make_unique<MpscReceiver<int>>(std::move(rx_));
    ASSERT_TRUE(tx.try_send(0).ok());
    std::vector<SendResult<int>> results(3);
    std::atomic<int> started = 0;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<Task> senders;
        for (int i = 0; i < 3; ++i) {
            // Each sender task captures its own copy of tx, so the channel stays open by senders
            // until the receiver ends.
            senders.push_back(Task::spawn(ex, hold([&, i, s = tx]() mutable -> asio::awaitable<void> {
                ++started;
                results[static_cast<std::size_t>(i)] = co_await s.send(i + 10);
            })));
        }
        co_await until([&] { return started == 3; });
        // Extra turns after all three have started, so each is parked inside send before the
        // receiver ends.
        co_await yield(3);
        EXPECT_FALSE(senders[0].is_finished()) << "the queue is full, so senders wait";
        if (GetParam() == ReceiverEnd::Close) {
            rx->close();
        } else {
            rx.reset();
        }
        // join returns true only if the task finished within the second.
        for (auto& t : senders) EXPECT_TRUE(co_await t.join(1s));
    }()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(results[static_cast<std::size_t>(i)].closed()) << i;
        EXPECT_EQ(results[static_cast<std::size_t>(i)].value(), i + 10);
        // Each woken sender gets closed status, its own value i + 10 back, and the "channel
        // closed" error.
        EXPECT_EQ(results[static_cast<std::size_t>(i)].error().outermost(), "channel closed");
    }
    // Only the Close mode still has a receiver to check.
    if (rx) {
        EXPECT_EQ(rx->try_recv().take_value(), 0) << "closing kept the buffered item";
        EXPECT_TRUE(rx->try_recv().closed());
    }
}

INSTANTIATE_TEST_SUITE_P(All, MpscBlockedSenders, ::testing::Values(ReceiverEnd::Close, ReceiverEnd::Destroy),
                         [](const auto& p) { return std::string(name_of(p.param)); });

struct TrySendCase {
    const char* name;
    int buffered;  // capacity is 2
    ReceiverEnd end;
    // When false, end is ignored and the receiver stays open.
    bool end_receiver;
    SendStatus expected;

    friend void PrintTo(const TrySendCase& c, std::ostream* os) { *os << c.name; }
};

class MpscTrySend : public ::testing::TestWithParam<TrySendCase> {};

TEST_P(MpscTrySend, TellsFullFromClosed) {
    const auto& c = GetParam();
    auto [tx, rx] = make_mpsc<std::string>(2);
    for (int i = 0; i < c.buffered; ++i) ASSERT_TRUE(tx.try_send("x").ok());
    if (c.end_receiver) {
        if (c.end == ReceiverEnd::Close) {
            rx.close();
        } else {
            auto gone = std::move(rx);
        }
    }
    // Capacity is 2, so two buffered items make the queue full.
    auto r = tx.try_send("value");
    EXPECT_EQ(r.status(), c.expected);
    if (c.expected == SendStatus::Ok) {
        EXPECT_FALSE(r.value().has_value());
        EXPECT_TRUE(r.result());
    } else {
        EXPECT_EQ(r.value(), "value");
        // A refused try_send returns the value and an error naming full or closed, and result() is
        // false.
        EXPECT_EQ(r.error().outermost(), c.expected == SendStatus::Full ? "channel full" : "channel closed");
        EXPECT_FALSE(r.result());
    }
}

// ClosedBeatsFull and ReceiverGoneFull show that a closed queue reports closed even when it is
// also full.
INSTANTIATE_TEST_SUITE_P(
    All, MpscTrySend,
    ::testing::Values(TrySendCase{"Empty", 0, ReceiverEnd::Close, false, SendStatus::Ok},
                      TrySendCase{"OneFree", 1, ReceiverEnd::Close, false, SendStatus::Ok},
                      TrySendCase{"Full", 2, ReceiverEnd::Close, false, SendStatus::Full},
                      TrySendCase{"ClosedEmpty", 0, ReceiverEnd::Close, true, SendStatus::Closed},
                      TrySendCase{"ClosedWithItems", 1, ReceiverEnd::Close, true, SendStatus::Closed},
                      TrySendCase{"ClosedBeatsFull", 2, ReceiverEnd::Close, true, SendStatus::Closed},
                      TrySendCase{"ReceiverGone", 0, ReceiverEnd::Destroy, true, SendStatus::Closed},
                      TrySendCase{"ReceiverGoneFull", 2, ReceiverEnd::Destroy, true, SendStatus::Closed}),
    [](const auto& p) { return std::string(p.param.name); });

// How a waiting receive gets cancelled.
enum class CancelBy { WithTimeout, OrTimer, TaskAbort };
const char* name_of(CancelBy c) {
    switch (c) {
        case CancelBy::WithTimeout: return "WithTimeout";
        case CancelBy::OrTimer: return "OrTimer";
        case CancelBy::TaskAbort: return "TaskAbort";
    }
    // Not reached for the three declared values.
    return "";
}
void PrintTo(CancelBy c, std::ostream* os) { *os << name_of(c); }

class MpscCancelledReceive : public ::testing::TestWithParam<CancelBy> {};

// Each mode abandons one parked receive. Afterwards the queue (capacity 1) must take one item,
// refuse a second as full, deliver 7, and still wake a newly parked receive.
TEST_P(MpscCancelledReceive, LeavesTheQueueWorking) {
    auto [tx, rx] = make_mpsc<int>(1);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        switch (GetParam()) {
            case CancelBy::WithTimeout:
                // with_timeout gives an empty result when the time runs out first.
                EXPECT_FALSE(co_await with_timeout(rx.recv(), 20ms));
                break;
            case CancelBy::OrTimer: {
                asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
                // The || operator cancels the receive once the timer wins, and index 1 names the
                // timer.
                auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
                EXPECT_EQ(r.index(), 1u);
                break;
            }
            case CancelBy::TaskAbort: {
                std::atomic<bool> waiting = false;
                Task t = Task::spawn(co_await asio::this_coro::executor, hold([&]() -> asio::awaitable<void> {
                    waiting = true;
                    co_await rx.recv();
                    ADD_FAILURE() << "the receive was not cancelled";
                }));
                co_await until([&] { return waiting.load(); });
                // Aborting must cancel the parked receive, so the failure line after it never
                // runs.
                t.abort();
                EXPECT_TRUE(co_await t.join(1s));
                // The abort must not be surfaced as an exception of the task.
                EXPECT_FALSE(t.exception());
                break;
            }
        }
        EXPECT_TRUE(tx.try_send(7).ok());
        EXPECT_TRUE(tx.try_send(8).full());
        EXPECT_EQ(co_await rx.recv(), 7);
        // A receive parked again is woken by the next send.
        Task late = Task::spawn(co_await asio::this_coro::executor, hold([&]() -> asio::awaitable<void> {
            co_await sleep(10ms);
            // The 10ms delay makes the outer recv park first, so this send must wake it.
            EXPECT_TRUE((co_await tx.send(9)).ok());
        }));
        EXPECT_EQ(co_await rx.recv(), 9);
        co_await late.join();
    }()));
}

INSTANTIATE_TEST_SUITE_P(All, MpscCancelledReceive,
                         ::testing::Values(CancelBy::WithTimeout, CancelBy::OrTimer, CancelBy::TaskAbort),
                         [](const auto& p) { return std::string(name_of(p.param)); });

// The queue is full with 1. a sends 2, b sends 99 with a 20ms limit, and c sends 3, each parking
// in that order. The receives must give 1, 2, 3: b's place was handed on, and 99 was never queued.
TEST(Mpsc, CancelledSendQueuesNothingAndHandsTheRoomOn) {
    auto [tx, rx] = make_mpsc<int>(1);
    ASSERT_TRUE(tx.try_send(1).ok());
    std::vector<int> order;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Three blocked senders in a row; the middle one gives up.
        std::atomic<int> parked = 0;
        auto sender = [&](int v) -> asio::awaitable<void> {
            auto s = tx;
            ++parked;
            EXPECT_TRUE((co_await s.send(v)).ok());
        };
        Task a = Task::spawn(ex, sender(2));
        co_await until([&] { return parked == 1; });
        Task b = Task::spawn(ex, hold([&]() -> asio::awaitable<void> {
            auto s = tx;
            ++parked;
            EXPECT_FALSE(co_await with_timeout(s.send(99), 20ms));
        }));
        co_await until([&] { return parked == 2; });
        Task c = Task::spawn(ex, sender(3));
        co_await until([&] { return parked == 3; });
        // b is joined while the queue is still full, so its cancel happens between two parked
        // senders.
        co_await b.join();
        while (order.size() < 3) order.push_back(*co_await rx.recv());
        co_await a.join();
        co_await c.join();
        EXPECT_TRUE(rx.try_recv().empty()) << "the cancelled value was never queued";
    }()));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Mpsc, ReceiveWakesOnSendFromPlainThread) {
    auto [tx, rx] = make_mpsc<int>(4);
    std::optional<int> got;
    std::thread producer;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        // The thread owns the only sender; its destruction when the lambda ends closes the
        // channel.
        producer = std::thread([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(tx.try_send(5).ok());
        });
        got = co_await rx.recv();
        EXPECT_EQ(co_await rx.recv(), std::nullopt) << "the producer's sender went with its thread";
    }()));
    producer.join();
    EXPECT_EQ(got, 5);
}

// Producers (some waiting, some with time limits, some plain threads) against one consumer whose receives
// often time out. Every item arrives exactly once and in each producer's order.
TEST(MpscStress, ManyProducersAndCancelledWaitsLoseNothing) {
    // 8 producers with 300 items each through a queue of capacity 8, so producers block or retry
    // often.
    constexpr int kTasks = 6;
    constexpr int kThreads = 2;
    constexpr int kProducers = kTasks + kThreads;
    constexpr int kItems = 300;
    auto [tx, rx] = make_mpsc<std::pair<int, int>>(8);
    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool in_order = true;
    std::vector<std::thread> plain;
    for (int p = kTasks; p < kProducers; ++p) {
        // Thread producers spin on try_send and yield while it is full; any other status fails.
        plain.emplace_back([p, s = tx] {
            for (int i = 0; i < kItems; ++i) {
                std::pair<int, int> item{p, i};
                for (;;) {
                    auto r = s.try_send(item);
                    if (r.ok()) break;
                    ASSERT_TRUE(r.full());
                    std::this_thread::yield();
                }
            }
        });
    }
    ASSERT_TRUE(run(
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int p = 0; p < kTasks; ++p) {
                // Even ids await send plainly; odd ids retry sends with a 50us limit, which only
                // stays correct if a timed-out send queued nothing.
                spawn_detached(ex, [](MpscSender<std::pair<int, int>> s, int id) -> asio::awaitable<void> {
                    for (int i = 0; i < kItems; ++i) {
                        if (id % 2 == 0) {
                            EXPECT_TRUE((co_await s.send({id, i})).ok());
                            continue;
                        }
                        // Retry after a timed-out send: a send that timed out must not have queued.
                        for (;;) {
                            auto r = co_await with_timeout(s.send({id, i}), 50us);
                            if (r) {
                                EXPECT_TRUE(r->ok());
                                break;
                            }
                        }
                    }
                }(tx, p));
            }
            // Drops the coroutine's own copy, so the channel closes once every producer has
            // finished and released its copy.
            tx = {};
            for (;;) {
                // The 100us limit makes many receives time out while items are in flight.
                auto r = co_await with_timeout(rx.recv(), 100us);
                if (!r) continue;  // timed out; nothing may be lost by that
                if (!*r) break;    // closed and drained
                auto [p, i] = **r;
                // Each producer numbers its items from 0, so any gap, repeat or reorder shows as a
                // mismatch with the expected next number.
                if (i != next[static_cast<std::size_t>(p)]) in_order = false;
                next[static_cast<std::size_t>(p)] = i + 1;
                ++received;
            }
        }(),
        4, 20000ms));
    for (auto& t : plain) t.join();
    EXPECT_TRUE(in_order);
    // Together with in_order, this count of 2400 shows each item arrived exactly once.
    EXPECT_EQ(received, kProducers * kItems);
}

}  // namespace
}  // namespace quirn::async
