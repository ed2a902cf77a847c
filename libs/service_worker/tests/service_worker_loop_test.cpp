// The worker's update loop with a scripted routine: requests run it one at a time whatever the settings say, a full
// trigger channel drops further requests, and periodic ticks (the first one period after the start) run it only with
// automatic updates on and no supporter connected.
#include "quirn/service_worker/service_worker.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/service/win_service.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/support.hpp"
#include "quirn/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace quirn::service_worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A routine that records its runs and, when held, waits for one release per run.
struct ScriptedRoutine {
    explicit ScriptedRoutine(bool hold) : held(hold) {
        auto [tx, rx] = async::make_mpsc<int>(64);
        release_tx = std::move(tx);
        release_rx = std::make_shared<async::MpscReceiver<int>>(std::move(rx));
    }

    // The routine holds the record, so a loop left parked in it at the end of a test finds it still there.
    static UpdateRoutine routine(std::shared_ptr<ScriptedRoutine> self) {
        return [self](UpdateReason reason) -> asio::awaitable<void> {
            const int now_running = ++self->running;
            int seen = self->max_running.load();
            while (now_running > seen && !self->max_running.compare_exchange_weak(seen, now_running)) {
            }
            {
                std::lock_guard lock(self->mutex);
                self->reasons.push_back(reason);
            }
            ++self->started;
            if (self->held) (void)co_await self->release_rx->recv();
            --self->running;
            ++self->finished;
        };
    }
    void release() { (void)release_tx.try_send(1); }
    std::vector<UpdateReason> runs() {
        std::lock_guard lock(mutex);
        return reasons;
    }

    bool held;
    async::MpscSender<int> release_tx;
    std::shared_ptr<async::MpscReceiver<int>> release_rx;
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::mutex mutex;
    std::vector<UpdateReason> reasons;
};

class UpdateLoop : public ::testing::Test {
protected:
    ~UpdateLoop() override {
        loop_.abort();
        rt_.stop();
    }

    // Starts the loop with the trigger channel installed in the controller; the test keeps a sender of its own.
    void start(std::chrono::milliseconds period, UpdateRoutine routine) {
        auto [tx, rx] = async::make_mpsc<tunnel::Signal>(kUpdateTriggerCapacity);
        ctl_.set_update_trigger_sender(tx);
        test_tx_ = std::move(tx);
        started_at_ = Clock::now();
        loop_ = async::Task::spawn(rt_.executor(),
                                   service_worker_update_listener(ctl_, std::move(rx), period, std::move(routine)));
    }
    void write_config(bool auto_update) {
        config::ClientConfig cfg;
        cfg.auto_update = auto_update;
        ASSERT_TRUE(win_service::save_service_config(cfg));
    }
    void set_viewers(std::uint64_t n) {
        ctl_.snapshot_tx().send_modify([n](state::SessionSnapshot& s) { s.active_viewers = n; });
    }

    test::LogCapture log_;  // before the runtime: its threads log into it
    test::TempDir tmp_;
    test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 1}};
    controller::SupportController ctl_{"https://relay.invalid", true, std::vector<proto::DisplayInfo>{}};
    async::MpscSender<tunnel::Signal> test_tx_;
    async::Task loop_;
    Clock::time_point started_at_;
};

TEST_F(UpdateLoop, RequestsRunOneAtATimeAndAFullChannelDropsTheRest) {
    write_config(false);  // requests do not care
    auto owned = std::make_shared<ScriptedRoutine>(true);
    auto& scripted = *owned;
    start(1h, ScriptedRoutine::routine(owned));

    ctl_.request_update_check();
    ASSERT_TRUE(test::eventually([&] { return scripted.started == 1; }));
    // While the routine runs: four requests wait in the channel, the fifth finds it full and is dropped.
    for (int i = 0; i < 5; ++i) ctl_.request_update_check();
    tunnel::Signal probe;
    EXPECT_TRUE(test_tx_.try_send(probe).full()) << "the channel holds four";

    for (int k = 1; k <= 5; ++k) {
        scripted.release();
        ASSERT_TRUE(test::eventually([&] { return scripted.finished == k; })) << k;
    }
    // The loop goes on: a new request is the sixth run, so nothing else was queued.
    ctl_.request_update_check();
    scripted.release();
    ASSERT_TRUE(test::eventually([&] { return scripted.finished == 6; }));
    EXPECT_EQ(scripted.started, 6);
    EXPECT_EQ(scripted.max_running, 1);
    EXPECT_EQ(scripted.runs(), std::vector<UpdateReason>(6, UpdateReason::Requested));
}

TEST_F(UpdateLoop, TicksRunOnlyWithAutomaticUpdatesAndNoSupporter) {
    constexpr auto kPeriod = 300ms;
    write_config(false);
    auto owned = std::make_shared<ScriptedRoutine>(false);
    auto& scripted = *owned;
    start(kPeriod, ScriptedRoutine::routine(owned));
    const char* const kTick = "service worker update tick";

    // The first tick comes one period after the start, not at once; automatic updates are off.
    ASSERT_TRUE(log_.wait_for(kTick, 1, 10s));
    EXPECT_GE(Clock::now() - started_at_, kPeriod);
    EXPECT_EQ(log_.starting_with(kTick)[0], "service worker update tick auto_update=false active_viewers=0 run=false");

    // On, but a supporter is connected (connected first, so no tick sees the one without the other).
    set_viewers(1);
    write_config(true);
    const std::size_t before = log_.starting_with(kTick).size();
    ASSERT_TRUE(log_.wait_for(kTick, before + 1, 10s));
    ASSERT_TRUE(log_.wait_for(kTick, before + 2, 10s)) << "a tick that read the new file";
    EXPECT_EQ(log_.starting_with(kTick).back(), "service worker update tick auto_update=true active_viewers=1 run=false");
    EXPECT_EQ(scripted.started, 0);

    // No supporter: the tick runs the routine.
    set_viewers(0);
    ASSERT_TRUE(test::eventually([&] { return scripted.finished >= 1; }, 10s));
    EXPECT_EQ(scripted.runs().front(), UpdateReason::Periodic);

    // Off again: ticks do nothing, a request still runs the routine.
    write_config(false);
    const std::size_t off = log_.starting_with(kTick).size();
    ASSERT_TRUE(log_.wait_for(kTick, off + 2, 10s));
    const int periodic_runs = scripted.started;
    ctl_.request_update_check();
    ASSERT_TRUE(test::eventually([&] { return scripted.started == periodic_runs + 1; }));
    EXPECT_EQ(scripted.runs().back(), UpdateReason::Requested);
}

// A closed trigger channel leaves the ticks working.
TEST_F(UpdateLoop, ClosedChannelLeavesTheTicks) {
    write_config(true);
    auto owned = std::make_shared<ScriptedRoutine>(false);
    auto& scripted = *owned;
    start(200ms, ScriptedRoutine::routine(owned));
    ctl_.set_update_trigger_sender(std::nullopt);
    test_tx_ = async::MpscSender<tunnel::Signal>();  // the last sender goes: the channel closes
    ASSERT_TRUE(test::eventually([&] { return scripted.finished >= 2; }, 10s));
    for (auto reason : scripted.runs()) EXPECT_EQ(reason, UpdateReason::Periodic);
}

}  // namespace
}  // namespace quirn::service_worker
