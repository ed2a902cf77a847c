// Engine recovery: an engine of the running session that ended by itself is reported in the session log and
// replaced, with growing waits between the attempts.
#include "quirn/session/controller.hpp"

#include "controller_shared.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace quirn::controller::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kRecoveryGivenUp = "Bildschirmfreigabe konnte nicht wiederhergestellt werden";

// Whether the session is over for a recovery: asked to end (any mode but Running, or the shutdown watch lost its
// sender), or its tunnel task has ended (the relay's terminate, a failed tunnel); the supervisor then takes the
// session down as soon as the recovery has returned.
bool ending(const async::WatchReceiver<ShutdownMode>& stop, const async::Task& tunnel) {
    return stop.is_closed() || stop.get() != ShutdownMode::Running || tunnel.is_finished();
}

// Ends once the session is over (see `ending`).
asio::awaitable<void> session_over(async::WatchReceiver<ShutdownMode>& stop, async::Task tunnel) {
    // Named first: GCC 12 mishandles temporaries inside a co_await operand.
    auto asked = async::wait_until_not(stop, ShutdownMode::Running);
    auto ended = tunnel.join();
    co_await (std::move(asked) || std::move(ended));
}

// Waits `delay`; false when the session was over first.
asio::awaitable<bool> sleep_unless_over(std::chrono::milliseconds delay, async::WatchReceiver<ShutdownMode>& stop,
                                        const async::Task& tunnel) {
    if (ending(stop, tunnel)) co_return false;
    auto over = session_over(stop, tunnel);
    const bool ended = co_await async::with_timeout(std::move(over), delay);
    co_return !ended;
}

// The result of `op`, or nullopt when the session was over first; `op` is then called off (an engine start that is
// called off kills its engine).
template <class T>
asio::awaitable<std::optional<T>> unless_over(asio::awaitable<T> op, async::WatchReceiver<ShutdownMode>& stop,
                                              const async::Task& tunnel) {
    auto ex = co_await asio::this_coro::executor;
    auto over = session_over(stop, tunnel);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, std::move(over), asio::deferred));
    auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, op_error, value, over_error] = co_await std::move(wait);
    if (order[0] == 1 && !over_error) co_return std::nullopt;
    if (op_error) std::rethrow_exception(op_error);
    co_return std::optional<T>(std::move(value));
}

// Replaces the ended engine of session `generation`: up to the configured number of attempts with growing waits;
// ends quietly once the session is gone, `shutdown` asks the session to end or the session's `tunnel` task has ended
// (an engine start in progress is then called off).
asio::awaitable<void> recover_local_telk(SupportController self, std::uint64_t generation,
                                         async::WatchReceiver<ShutdownMode> shutdown, async::Task tunnel) {
    ControllerState& st = state_of(self);
    const SessionTimings& timings = st.options.timings;
    auto delay = timings.recovery_step;
    for (int attempt = 1; attempt <= timings.recovery_attempts; ++attempt) {
        const bool waited = co_await sleep_unless_over(delay, shutdown, tunnel);
        if (!waited) co_return;
        auto list = co_await read_displays(st.options.blocking_pool);

        auto guard = co_await st.session.lock.lock();
        if (!st.session.session || st.session.generation != generation || ending(shutdown, tunnel)) co_return;
        ActiveSession& session = *st.session.session;
        EngineSwap swap{session.launch, {}, OldEngineStop::AfterUnlock};
        if (swap.next.display >= list.size()) swap.next.display = 0;
        swap.on_swapped = [&](ActiveSession& s) {
            s.display_tx.send(DisplayState{list, s.launch.display});
            st.snapshot_tx.send_modify([&](SessionSnapshot& snap) {
                snap.displays = list;
                snap.selected_display = s.launch.display;
                snap.last_error.reset();
            });
            self.push_log(LogLevel::Info, "Bildschirmfreigabe automatisch wiederhergestellt",
                          "Erfolgreich nach Versuch " + std::to_string(attempt));
            spdlog::info("local telk auto-recovered attempt={}", attempt);
        };
        // The engine start is raced against the end of the session as well: it can take the whole readiness wait.
        auto swapping = swap_engine(guard, session, std::move(swap), timings.telk);
        auto swapped = co_await unless_over(std::move(swapping), shutdown, tunnel);
        if (!swapped || *swapped) co_return;
        const std::string err = swapped->error().outermost();
        spdlog::debug("telk recovery attempt failed; retrying attempt={} err={}", attempt, err);
        if (attempt == timings.recovery_attempts) {
            self.push_log(LogLevel::Error, kRecoveryGivenUp, err);
            st.snapshot_tx.send_modify([](SessionSnapshot& s) { s.last_error = kRecoveryGivenUp; });
        }
        delay = std::min(delay + timings.recovery_step, timings.recovery_max_wait);
    }
}

}  // namespace

TelkExitReport classify_telk_exit(const TelkUnexpectedExit& exit) {
    const std::string status = exit.status ? exit.status->to_string() : "unbekannt";
    const std::string lower = text::lower_ascii(exit.stderr_text);
    static constexpr std::array<std::string_view, 5> kSleepWords{"asleep", "disconnected", "keine displays",
                                                                 "no displays", "not available for capture"};
    const bool sleeping =
        lower.find("display") != std::string::npos &&
        std::any_of(kSleepWords.begin(), kSleepWords.end(),
                    [&](std::string_view word) { return lower.find(word) != std::string::npos; });
    TelkExitReport r;
    if (sleeping) {
        r.summary = "Bildschirm im Ruhezustand – verbinde automatisch neu…";
        r.level = LogLevel::Warn;
    } else {
        r.summary = "Bildschirmfreigabe unterbrochen – starte neu…";
        r.level = LogLevel::Error;
    }
    r.detail = "Prozess beendet (" + status + ")";
    if (!exit.stderr_text.empty()) r.detail += "\n" + exit.stderr_text;
    return r;
}

asio::awaitable<void> engine_exited(SupportController self, std::uint64_t generation, TelkUnexpectedExit exit,
                                    async::WatchReceiver<ShutdownMode> shutdown, async::Task tunnel) {
    ControllerState& st = state_of(self);
    {
        auto guard = co_await st.session.lock.lock();
        const auto& session = st.session.session;
        // A notice of an engine that is not the session's current one (a failed switch or recovery attempt, or one
        // already replaced) says nothing about the engine that serves.
        if (!session || st.session.generation != generation || !session->engine ||
            session->engine->engine_id() != exit.engine) {
            spdlog::debug("ignoring exit of a replaced local telk engine={}", exit.engine);
            co_return;
        }
    }
    TelkExitReport report = classify_telk_exit(exit);
    spdlog::warn("local telk exited unexpectedly; attempting auto-recovery summary={}", report.summary);
    self.push_log(report.level, report.summary, report.detail);
    st.snapshot_tx.send_modify([&](SessionSnapshot& s) { s.last_error = report.summary; });
    co_await recover_local_telk(self, generation, std::move(shutdown), std::move(tunnel));
}

}  // namespace quirn::controller::detail
