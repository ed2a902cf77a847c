// Live changes of the running session, and the engine swap behind view-only mode, audio, the shared display, the
// quality and the recovery.
#include "quirn/session/controller.hpp"

#include "controller_shared.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/host/displays.hpp"

#include <spdlog/spdlog.h>

namespace quirn::controller {

using telk_proc::ManagedTelk;
using detail::ActiveSession;
using detail::EngineSwap;
using detail::read_displays;
using detail::swap_engine;

namespace detail {

// With a null pool the enumeration runs on the calling thread.
asio::awaitable<std::vector<proto::DisplayInfo>> read_displays(asio::thread_pool* pool) {
    co_return co_await async::on_blocking_pool(pool, [] { return displays::enumerate_displays(); });
}

// Caller holds the session-slot lock in guard. The new engine is spawned while the old one still
// runs. If the spawn fails, the lock is released and the session keeps its old engine and launch
// settings, so callers must not touch session afterwards. On success, on_swapped runs under the
// lock, and the old engine is shut down either after unlocking (AfterUnlock) or still under the
// lock.
asio::awaitable<Result<void>> swap_engine(async::AsyncMutex::Guard& guard, ActiveSession& session, EngineSwap swap,
                                          const telk_proc::TelkTimings& timings) {
    // Every engine of the session reports its exit on the same queue, so the new one gets a copy
    // of the session's exit sender.
    std::optional<telk_proc::ExitSender> exit_tx(session.exit_tx);
    auto spawned = co_await ManagedTelk::spawn(swap.next, std::move(exit_tx), timings);
    if (!spawned) {
        guard.unlock();
        co_return std::move(spawned).error();
    }
    // The local target is repointed at the new engine's port and password before the old engine is
    // shut down.
    session.local_target->set(spawned->port(), spawned->password());
    std::optional<ManagedTelk> old = std::exchange(session.engine, std::move(*spawned));
    session.launch = std::move(swap.next);
    if (swap.on_swapped) swap.on_swapped(session);
    if (swap.stop_old == OldEngineStop::AfterUnlock) guard.unlock();
    if (old) co_await old->shutdown();
    co_return quirn::ok();
}

}  // namespace detail

// Without a session only the published flag changes. With one, the snapshot changes only after a
// successful swap, so a failed engine start leaves the old mode shown.
asio::awaitable<Result<SessionSnapshot>> SupportController::set_read_only(bool read_only) {
    auto guard = co_await s_->session.lock.lock();
    if (!s_->session.session) {
        s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.read_only = read_only; });
        co_return snapshot();
    }
    ActiveSession& session = *s_->session.session;
    // When the running engine already has this mode, nothing is restarted.
    if (engine_read_only(session) == read_only) co_return snapshot();
    EngineSwap swap{session.launch, [read_only](ActiveSession& s) { s.read_only_tx.send(read_only); }};
    swap.next.read_only = read_only;
    auto swapped = co_await swap_engine(guard, session, std::move(swap), s_->options.timings.telk);
    if (!swapped) co_return std::move(swapped).error();
    s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.read_only = read_only; });
    spdlog::info("switched local telk mode without dropping session read_only={}", read_only);
    co_return snapshot();
}

asio::awaitable<Result<SessionSnapshot>> SupportController::set_audio_enabled(bool audio_enabled) {
    auto guard = co_await s_->session.lock.lock();
    if (!s_->session.session) {
        s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.audio_enabled = audio_enabled; });
        co_return snapshot();
    }
    ActiveSession& session = *s_->session.session;
    if (session.launch.audio_enabled == audio_enabled) co_return snapshot();
    EngineSwap swap{session.launch, {}};  // the relay is not told of audio
    swap.next.audio_enabled = audio_enabled;
    auto swapped = co_await swap_engine(guard, session, std::move(swap), s_->options.timings.telk);
    if (!swapped) co_return std::move(swapped).error();
    s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.audio_enabled = audio_enabled; });
    co_return snapshot();
}

// The display list is read before the lock is taken, so the blocking enumeration never holds up
// the session slot. A requested index past the end falls back to 0; for example, asking for 5 with
// two displays selects display 0.
asio::awaitable<Result<SessionSnapshot>> SupportController::select_display(unsigned requested) {
    auto list = co_await read_displays(s_->options.blocking_pool);
    const std::size_t index = requested < list.size() ? requested : 0;
    auto publish = [&] {
        s_->snapshot_tx.send_modify([&](SessionSnapshot& s) {
            s.displays = list;
            s.selected_display = index;
        });
    };

    auto guard = co_await s_->session.lock.lock();
    if (!s_->session.session) {
        publish();
        co_return snapshot();
    }
    ActiveSession& session = *s_->session.session;
    // Same display: the engine is kept, and the tunnel gets the list only if it changed.
    if (engine_display(session) == index) {
        DisplayState fresh{list, index};
        if (!(session.display_tx.get() == fresh)) session.display_tx.send(fresh);
        publish();
        co_return snapshot();
    }
    // Capturing by reference holds because swap_engine is awaited within this frame.
    EngineSwap swap{session.launch, [&](ActiveSession& s) { s.display_tx.send(DisplayState{list, index}); }};
    swap.next.display = index;
    auto swapped = co_await swap_engine(guard, session, std::move(swap), s_->options.timings.telk);
    if (!swapped) co_return std::move(swapped).error();
    publish();
    spdlog::info("switched local telk display without dropping session display_index={}", index);
    co_return snapshot();
}

// The tunnel is told under the lock, and the snapshot is updated after releasing it. Turning
// auto-accept on also discards any pending request.
asio::awaitable<SessionSnapshot> SupportController::set_auto_accept(bool auto_accept) {
    {
        auto guard = co_await s_->session.lock.lock();
        if (s_->session.session) s_->session.session->auto_accept_tx.send(auto_accept);
    }
    s_->snapshot_tx.send_modify([&](SessionSnapshot& s) {
        s.auto_accept = auto_accept;
        if (auto_accept) s.pending_request.reset();
    });
    co_return snapshot();
}

// The pending request is cleared and the answer logged even when there is no session or the send
// fails, since the send result is ignored.
asio::awaitable<SessionSnapshot> SupportController::respond_session_request(std::string request_id, bool accepted) {
    std::optional<async::MpscSender<proto::ControlMsg>> control_tx;
    {
        auto guard = co_await s_->session.lock.lock();
        if (s_->session.session) control_tx = s_->session.session->control_tx;
    }
    if (control_tx) {
        proto::ControlMsg decision{proto::msg::SessionDecision{std::move(request_id), accepted}};
        (void)co_await control_tx->send(std::move(decision));
    }
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) { s.pending_request.reset(); });
    push_log(LogLevel::Info, accepted ? "Support-Anfrage angenommen" : "Support-Anfrage abgelehnt");
    co_return snapshot();
}

asio::awaitable<SessionSnapshot> SupportController::disconnect_viewers() {
    std::optional<async::MpscSender<proto::ControlMsg>> control_tx;
    {
        auto guard = co_await s_->session.lock.lock();
        if (s_->session.session) control_tx = s_->session.session->control_tx;
    }
    if (control_tx) {
        proto::ControlMsg disconnect{proto::msg::DisconnectViewers{}};
        (void)co_await control_tx->send(std::move(disconnect));
    }
    // clear_chat also resets the unread count to 0.
    clear_chat();
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) { s.pending_request.reset(); });
    push_log(LogLevel::Info, "Aktive Support-Verbindung getrennt");
    co_return snapshot();
}

}  // namespace quirn::controller
