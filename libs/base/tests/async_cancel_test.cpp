// A wait that is woken and then cancelled before its coroutine runs again: the coroutine must take nothing and
// hand the wake-up on. Driven on one strand so that the order is exact.
#include "async_test_support.hpp"
#include "quirn/base/async/async_mutex.hpp"
#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/oneshot.hpp"
#include "quirn/base/async/watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <ostream>

namespace quirn::async {
namespace {

using namespace testing;

// One instance of every primitive, so each case uses whichever it needs. The mpsc channel has
// capacity 1, so one buffered item fills it, which the MpscSend case relies on.
struct Primitives {
    MpscSender<int> tx;
    MpscReceiver<int> rx;
    WatchSender<int> watch{0};
    // The receiver subscribes while the watch still holds 0, so only the later send in the wake
    // step counts as a change.
    WatchReceiver<int> watch_rx = watch.subscribe();
    OneshotSender<int> once_tx;
    OneshotReceiver<int> once_rx;
    AsyncMutex mutex;
    // While engaged, the guard keeps the mutex locked; resetting it releases the lock.
    std::optional<AsyncMutex::Guard> holder;
    std::vector<int> log;  // what the second waiter got

    Primitives() {
        // std::tie assigns the returned pair into the default-constructed members.
        std::tie(tx, rx) = make_mpsc<int>(1);
        std::tie(once_tx, once_rx) = make_oneshot<int>();
    }
};

struct WokenCase {
    const char* name;
    std::function<void(Primitives&)> before;                       // runs first
    std::function<asio::awaitable<void>(Primitives&)> victim;      // parks, is woken, then cancelled
    std::function<asio::awaitable<void>(Primitives&)> second;      // optional: parks behind the victim
    std::function<void(Primitives&)> wake;                         // wakes the victim
    std::function<void(Primitives&)> check;                        // after everything settled

    friend void PrintTo(const WokenCase& c, std::ostream* os) { *os << c.name; }
};

class WokenThenCancelled : public ::testing::TestWithParam<WokenCase> {};

// Victim, optional second waiter and driver share one strand. The driver's wake and its
// cancellation therefore both happen inside one handler, ahead of the victim's queued completion.
// The primitive must see the cancel arrive after it has already handed over the wake-up.
TEST_P(WokenThenCancelled, TakesNothingAndHandsTheWakeUpOn) {
    const auto& c = GetParam();
    Primitives p;
    if (c.before) c.before(p);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    asio::cancellation_signal signal;
    bool victim_aborted = false;
    bool victim_done = false;
    // The cancellation slot lets the driver cancel only the victim. The completion handler records
    // that it ran and whether it ended with operation_aborted.
    asio::co_spawn(strand, c.victim(p),
                   asio::bind_cancellation_slot(signal.slot(), [&](const std::exception_ptr& e) {
                       victim_done = true;
                       try {
                           if (e) std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                           // Any other system_error code leaves victim_aborted false, so the
                           // expectation below fails.
                           victim_aborted = se.code() == asio::error::operation_aborted;
                       }
                   }));
    bool second_done = false;
    if (c.second) {
        asio::co_spawn(strand, hold([&]() -> asio::awaitable<void> {
                           co_await c.second(p);
                           second_done = true;
                       }),
                       asio::detached);
    }
    bool driver_done = false;
    asio::co_spawn(strand, hold([&]() -> asio::awaitable<void> {
                       co_await yield(5);  // both parked
                       EXPECT_FALSE(victim_done);
                       c.wake(p);  // the victim's completion is now queued on the strand ...
                       // Terminal cancellation reaches the victim while its wake-up is still
                       // pending.
                       signal.emit(asio::cancellation_type::terminal);  // ... and this comes before it runs
                       co_await yield(5);
                       driver_done = true;
                   }),
                   asio::detached);
    // The time limit turns a hang into failed expectations rather than a blocked test.
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(driver_done);
    EXPECT_TRUE(victim_done);
    EXPECT_TRUE(victim_aborted);
    if (c.second) {
        EXPECT_TRUE(second_done) << "the wake-up was handed on";
    }
    // Each case's own check then looks at whether the wake-up left the value or state untouched.
    c.check(p);
}

// Only MpscSend and MutexLock add a second waiter. The other cases show, in their check, that the
// value or change which woke the victim is still there to be taken.
INSTANTIATE_TEST_SUITE_P(
    All, WokenThenCancelled,
    ::testing::Values(
        WokenCase{"MpscRecv", nullptr,
                  [](Primitives& p) -> asio::awaitable<void> { co_await p.rx.recv(); }, nullptr,
                  [](Primitives& p) { EXPECT_TRUE(p.tx.try_send(1).ok()); },
                  [](Primitives& p) { EXPECT_EQ(p.rx.try_recv().take_value(), 1) << "the item stayed queued"; }},
        WokenCase{"MpscSend", [](Primitives& p) { EXPECT_TRUE(p.tx.try_send(0).ok()); },
                  [](Primitives& p) -> asio::awaitable<void> { co_await p.tx.send(5); },
                  [](Primitives& p) -> asio::awaitable<void> { EXPECT_TRUE((co_await p.tx.send(7)).ok()); },
                  [](Primitives& p) { EXPECT_EQ(p.rx.try_recv().take_value(), 0); },
                  [](Primitives& p) {
                      // MpscSend: the slot was filled with 0 before; receiving 0 frees it and
                      // wakes the victim (sending 5). Once the victim is cancelled, the room must
                      // go to the second sender (7).
                      EXPECT_EQ(p.rx.try_recv().take_value(), 7) << "the free slot went to the next sender";
                      EXPECT_TRUE(p.rx.try_recv().empty()) << "the cancelled value was not queued";
                  }},
        WokenCase{"MutexLock", [](Primitives& p) { p.holder = p.mutex.try_lock(); },
                  [](Primitives& p) -> asio::awaitable<void> { co_await p.mutex.lock(); },
                  [](Primitives& p) -> asio::awaitable<void> {
                      // MutexLock: releasing the holder wakes the victim. After the victim is
                      // cancelled, this waiter must get the lock, log 1 and release it when g
                      // leaves scope.
                      auto g = co_await p.mutex.lock();
                      p.log.push_back(1);
                  },
                  [](Primitives& p) { p.holder.reset(); },
                  [](Primitives& p) {
                      EXPECT_EQ(p.log, std::vector<int>{1});
                      // The second waiter's guard is gone, and the victim must not have kept the
                      // lock.
                      EXPECT_FALSE(p.mutex.is_locked());
                  }},
        WokenCase{"WatchChanged", nullptr,
                  [](Primitives& p) -> asio::awaitable<void> { co_await p.watch_rx.changed(); }, nullptr,
                  [](Primitives& p) { p.watch.send(1); },
                  [](Primitives& p) { EXPECT_TRUE(p.watch_rx.has_changed()) << "the change is still unseen"; }},
        WokenCase{"OneshotRecv", nullptr,
                  [](Primitives& p) -> asio::awaitable<void> { co_await p.once_rx.recv(); }, nullptr,
                  [](Primitives& p) { EXPECT_TRUE(p.once_tx.send(3).ok()); },
                  [](Primitives& p) { EXPECT_EQ(p.once_rx.try_recv().take_value(), 3) << "the value stayed"; }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quirn::async
