// Engine recovery: an engine of the running session that ended by itself is reported in the session log and
// replaced, with growing waits between the attempts.
#include "quirn/session/controller.hpp"

#include "controller_shared.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace quirn::controller {

namespace asio = boost::asio;
using state::LogLevel;
using state::SessionSnapshot;
using telk_proc::TelkUnexpectedExit;
using tunnel::DisplayState;
using tunnel::ShutdownMode;

namespace {

constexpr const char* kRecoveryGivenUp = "Bildschirmfreigabe konnte nicht wiederhergestellt werden";

bool ending(const async::WatchReceiver<ShutdownMode>& stop) {
    return stop.is_closed() || stop.get() != ShutdownMode::Running;
}

// Waits `delay`; false when the session was asked to end first.
asio::awaitable<bool> sleep_unless_ending(std::chrono::milliseconds delay, async::WatchReceiver<ShutdownMode>& stop) {
    if (ending(stop)) co_return false;
    // Ends when the session is asked to end (any mode but Running) or the shutdown watch lost its sender.
    auto wait = async::wait_until_not(stop, ShutdownMode::Running);
    const bool ended = co_await async::with_timeout(std::move(wait), delay);
    co_return !ended;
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

asio::awaitable<void> SupportController::engine_exited(std::uint64_t generation, TelkUnexpectedExit exit,
                                                       async::WatchReceiver<ShutdownMode> shutdown) {
    {
        auto guard = co_await s_->session.lock.lock();
        const auto& session = s_->session.session;
        // A notice of an engine that is not the session's current one (a failed switch or recovery attempt, or one
        // already replaced) says nothing about the engine that serves.
        if (!session || s_->session.generation != generation || !session->engine ||
            session->engine->engine_id() != exit.engine) {
            spdlog::debug("ignoring exit of a replaced local telk engine={}", exit.engine);
            co_return;
        }
    }
    TelkExitReport report = classify_telk_exit(exit);
    spdlog::warn("local telk exited unexpectedly; attempting auto-recovery summary={}", report.summary);
    push_log(report.level, report.summary, report.detail);
    s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.last_error = report.summary; });
    co_await recover_local_telk(generation, std::move(shutdown));
}

asio::awaitable<void> SupportController::recover_local_telk(std::uint64_t generation,
                                                            async::WatchReceiver<ShutdownMode> shutdown) {
    const SessionTimings& timings = s_->options.timings;
    auto delay = timings.recovery_step;
    for (int attempt = 1; attempt <= timings.recovery_attempts; ++attempt) {
        const bool waited = co_await sleep_unless_ending(delay, shutdown);
        if (!waited) co_return;
        auto list = co_await read_displays(s_->options.blocking_pool);

        auto guard = co_await s_->session.lock.lock();
        if (!s_->session.session || s_->session.generation != generation || ending(shutdown)) co_return;
        ActiveSession& session = *s_->session.session;
        EngineSwap swap{session.launch, {}, OldEngineStop::AfterUnlock};
        if (swap.next.display >= list.size()) swap.next.display = 0;
        swap.on_swapped = [&](ActiveSession& s) {
            s.display_tx.send(DisplayState{list, s.launch.display});
            s_->snapshot_tx.send_modify([&](SessionSnapshot& snap) {
                snap.displays = list;
                snap.selected_display = s.launch.display;
                snap.last_error.reset();
            });
            push_log(LogLevel::Info, "Bildschirmfreigabe automatisch wiederhergestellt",
                     "Erfolgreich nach Versuch " + std::to_string(attempt));
            spdlog::info("local telk auto-recovered attempt={}", attempt);
        };
        auto swapped = co_await swap_engine(guard, session, std::move(swap), timings.telk);
        if (swapped) co_return;
        const std::string err = swapped.error().outermost();
        spdlog::debug("telk recovery attempt failed; retrying attempt={} err={}", attempt, err);
        if (attempt == timings.recovery_attempts) {
            push_log(LogLevel::Error, kRecoveryGivenUp, err);
            s_->snapshot_tx.send_modify([](SessionSnapshot& s) { s.last_error = kRecoveryGivenUp; });
        }
        delay = std::min(delay + timings.recovery_step, timings.recovery_max_wait);
    }
}

}  // namespace quirn::controller
