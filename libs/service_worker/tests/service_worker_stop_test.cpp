// The worker's stop, run in this process: once SIGINT has come, every request is answered "Dienst wird beendet." and
// changes nothing, and the endpoint file stays until the session has stopped. The update routine holds the session
// in a start whose first blocking step waits (the blocking pool is kept busy), so the stop has to wait for it.
#include "quirn/service_worker/service_worker.hpp"


#include "quirn/base/async/runtime.hpp"
#include "quirn/host/device.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/service/win_service.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/session_timings.hpp"
#include "quirn/testing/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quirn::service_worker {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_ipc::IpcCommand;
using service_ipc::IpcReply;
using state::ConnectionPhase;

// Path of the engine binary that the routine's session start uses as telk_bin.
const std::string kStandin = QUIRN_TELK_STANDIN;

// Runs run_service_worker_main inside this test process, with TMPDIR redirected into dir_ and the
// engine script variables unset. pool_ has a single thread, so a job blocked in gate_ keeps it
// busy.
class WorkerStop : public ::testing::Test {
protected:
    // A fixed device id, so the worker's sessions register under a known name.
    WorkerStop() { device::set_device_id_override("worker-stop-test-device"); }
    ~WorkerStop() override {
        // The gate is opened first so that a pool job waiting in gate_.pass() can return;
        // pool_.join() would otherwise never finish.
        gate_.open();
        rt_.stop();
        pool_.join();
    }

    Result<IpcReply> call(IpcCommand command) {
        service_ipc::IpcTiming timing;
        timing.answer = 20s;
        return test::run_async(rt_, service_ipc::call_service_ipc(win_service::service_ipc_path(), std::move(command),
                                                                  timing));
    }
    // Options of a worker with shrunk timings whose update routine comes from `make`, which also gets the
    // worker's controller for the test (`ctl()`).
    template <class MakeRoutine>
    WorkerOptions options_with_routine(MakeRoutine make) {
        WorkerOptions options;
        options.fallback_relay_url = relay_->http_url();
        options.controller.timings = test::fast_session_timings();
        // Wraps `make` so that the controller handed to the routine is stored under the mutex,
        // where test threads read it through ctl().
        options.make_update_routine = [this, make](controller::SupportController c) {
            {
                std::lock_guard lock(mutex_);
                controller_ = c;
            }
            return make(c);
        };
        return options;
    }
    std::optional<controller::SupportController> ctl() {
        std::lock_guard lock(mutex_);
        return controller_;
    }
    auto run_worker(WorkerOptions options) {
        // Runs the worker's main coroutine on a strand of rt_. The returned future becomes ready
        // when the main coroutine returns.
        auto worker = asio::co_spawn(asio::make_strand(rt_.executor()), run_service_worker_main(std::move(options)),
                                     asio::use_future);
        // make_update_routine is called once the first start is over, so ctl() having a value
        // marks that point.
        EXPECT_TRUE(test::eventually([&] { return ctl().has_value(); }, 20s)) << "the first start is over";
        return worker;
    }
    bool is_stopping_error(const Result<IpcReply>& reply) {
        // A transport failure is not the stopping answer, so a caller keeps polling.
        if (!reply) return false;
        auto* e = reply->get_if<IpcReply::Error>();
        return e && e->message == "Dienst wird beendet.";
    }

    std::mutex mutex_;
    std::optional<controller::SupportController> controller_;
    test::TempDir dir_;
    // These overrides are declared before the relays and the runtime and are therefore destroyed
    // after them.
    test::ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};
    test::ScopedEnv script_env_{"TELK_STANDIN_SCRIPT", std::nullopt};
    test::ScopedEnv displays_env_{"QUIRN_MACOS_STANDIN", std::nullopt};
    std::unique_ptr<relay_standin::RelayStandin> relay_ = std::move(relay_standin::RelayStandin::start().value());
    std::unique_ptr<relay_standin::RelayStandin> routine_relay_ =
        std::move(relay_standin::RelayStandin::start().value());
    test::Gate gate_;  // holds the session's blocking pool; outlives it
    asio::thread_pool pool_{1};
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 1}};
};

TEST_F(WorkerStop, RequestsAfterTheSignalChangeNothingAndTheEndpointOutlivesTheSession) {
    // The routine starts a read-only session against routine_relay_ and discards the result of
    // that start.
    WorkerOptions options = options_with_routine([url = routine_relay_->http_url()](controller::SupportController c) {
        return UpdateRoutine([c, url](UpdateReason) mutable -> asio::awaitable<void> {
            controller::SessionStart what{.relay_url = url, .telk_bin = kStandin, .read_only = true};
            (void)co_await c.start(std::move(what));
        });
    });
    // The session's blocking work goes to pool_, whose only thread the test can hold.
    options.controller.blocking_pool = &pool_;
    auto worker = run_worker(std::move(options));
    ASSERT_TRUE(ctl());
    const fs::path endpoint = win_service::service_ipc_path();
    ASSERT_TRUE(fs::exists(endpoint));

    // The update routine's start stops what ran before and then waits for the blocking pool.
    asio::post(pool_, [this] { gate_.pass(); });
    ASSERT_TRUE(gate_.wait_arrivals(1, 5s));
    auto triggered = call(IpcCommand::TriggerUpdate{});
    ASSERT_TRUE(triggered && triggered->is<IpcReply::State>());
    // The routine's start has stopped the earlier session and now waits for the held pool.
    ASSERT_TRUE(test::eventually([&] { return ctl()->snapshot().phase == ConnectionPhase::Stopped; }, 10s));

    // SIGINT is sent to this very process, where the worker receives it and begins its stop.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(test::eventually([&] { return is_stopping_error(call(IpcCommand::GetState{})); }, 10s))
        << "the endpoint answers while the stop waits for the session";
    // A config that would be stored if it were accepted; the stopping answer must leave no service
    // config file behind.
    config::ClientConfig other;
    other.relay_url = relay_->http_url() + "/";
    other.auto_accept = true;
    EXPECT_TRUE(is_stopping_error(call(IpcCommand::SaveServiceConfig{other})));
    EXPECT_TRUE(is_stopping_error(call(IpcCommand::SetReadOnly{false})));
    EXPECT_FALSE(fs::exists(win_service::service_config_path())) << "nothing stored";
    // The worker has not returned, because its stop is still waiting for the held session start.
    EXPECT_EQ(worker.wait_for(0s), std::future_status::timeout);

    // Releases the pool, which lets the start finish and the stop complete.
    gate_.open();
    ASSERT_EQ(worker.wait_for(30s), std::future_status::ready);
    auto ended = worker.get();
    EXPECT_TRUE(ended) << ended.error().full();
    EXPECT_FALSE(fs::exists(endpoint));
    const state::SessionSnapshot last = ctl()->snapshot();
    // The snapshot keeps the values of the routine's start: routine_relay_'s URL and read-only.
    EXPECT_EQ(last.phase, ConnectionPhase::Stopped) << "the routine's session was stopped after its start";
    EXPECT_EQ(last.relay_url, routine_relay_->http_url());
    EXPECT_TRUE(last.read_only);
    EXPECT_FALSE(last.auto_accept);
    EXPECT_FALSE(fs::exists(win_service::service_config_path()));
}

// An update routine still waiting when the stop begins ends with the worker: released afterwards, it starts no
// session.
TEST_F(WorkerStop, AnUpdateRoutineWaitingAtTheStopStartsNoSessionAfterIt) {
    struct Routine {
        std::atomic<bool> arrived{false};
        std::atomic<bool> released{false};
        std::atomic<bool> ended{false};
        std::atomic<bool> started{false};
    };
    // The flags are shared through a shared_ptr, so both the routine's frame and the test can
    // reach them.
    auto seen = std::make_shared<Routine>();
    auto worker = run_worker(
        options_with_routine([url = routine_relay_->http_url(), seen](controller::SupportController c) {
            return UpdateRoutine([c, url, seen](UpdateReason) mutable -> asio::awaitable<void> {
                struct EndMark {
                    std::shared_ptr<Routine> seen;
                    // Runs when the coroutine frame is destroyed, whether the routine finished or
                    // was torn down.
                    ~EndMark() { seen->ended = true; }
                } mark{seen};
                seen->arrived = true;
                // Checks `released` every 5ms instead of blocking a thread.
                asio::steady_timer pause(co_await asio::this_coro::executor);
                while (!seen->released) {
                    pause.expires_after(5ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                seen->started = true;
                controller::SessionStart what{.relay_url = url, .telk_bin = kStandin, .read_only = true};
            (void)co_await c.start(std::move(what));
            });
        }));
    ASSERT_TRUE(ctl());
    auto triggered = call(IpcCommand::TriggerUpdate{});
    ASSERT_TRUE(triggered && triggered->is<IpcReply::State>());
    ASSERT_TRUE(test::eventually([&] { return seen->arrived.load(); }, 10s));

    // SIGINT arrives while the routine is still waiting in its loop.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(worker.wait_for(30s), std::future_status::ready);
    auto ended = worker.get();
    EXPECT_TRUE(ended) << ended.error().full();
    // `ended` is already true before the release, so the stop destroyed the waiting routine.
    EXPECT_TRUE(seen->ended) << "the routine ended with the worker";
    // Releasing the flag now has no frame left to act on, so `started` stays false.
    seen->released = true;
    EXPECT_FALSE(seen->started);
    EXPECT_EQ(ctl()->snapshot().phase, ConnectionPhase::Stopped);
}

}  // namespace
}  // namespace quirn::service_worker
