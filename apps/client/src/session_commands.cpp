/*
 * Implements each session command the page can issue. Each call reads service_mode at that moment
 * and chooses between the service worker and this process's controller. In service mode, changes
 * go to the worker as state requests, while start and stop only fetch its state. Reads (get_state,
 * get_logs, get_config) fall back to the local controller or shared configuration when the worker
 * does not answer; commands that change state return the worker's error instead. Local failures
 * mostly pass through outermost_only, but respond_session_request and disconnect_viewers return
 * the controller's result unchanged.
 */
#include "quirn/app/session_commands.hpp"

#include "quirn/app/service_link.hpp"

#include <utility>

namespace quirn::app::commands {

namespace {

// Checked anew in each command, so a change of the flag takes effect at the next call.
bool in_service_mode(const AppRuntime& rt) { return rt.service_mode->load(); }

// A failure as the page sees it: only its outermost message.
template <class T>
Result<T> outermost_only(Result<T> r) {
    // Only an error is reduced; a value is returned as it is.
    if (!r) return Error(r.error().outermost());
    return r;
}

}  // namespace

asio::awaitable<Result<SessionSnapshot>> start_session(AppRuntime rt, std::string relay_url, bool read_only) {
    if (in_service_mode(rt)) {
        // The worker's session is neither started nor changed: the page only learns its state.
        service_link::StateRequest request = service_link::GetState{};
        co_return co_await service_link::expect_state(std::move(request));
    }
    // auto_accept and audio_enabled come from the shared configuration at the moment of starting,
    // not from the caller.
    const config::ClientConfig cfg = rt.shared_config->copy();
    controller::SessionStart what;
    what.relay_url = std::move(relay_url);
    what.read_only = read_only;
    what.auto_accept = cfg.auto_accept;
    what.audio_enabled = cfg.audio_enabled;
    auto started = co_await rt.controller.start(std::move(what));
    co_return outermost_only(std::move(started));
}

asio::awaitable<Result<SessionSnapshot>> stop_session(AppRuntime rt) {
    if (in_service_mode(rt)) {
        service_link::StateRequest request = service_link::GetState{};
        co_return co_await service_link::expect_state(std::move(request));
    }
    // stop gives no result; the snapshot taken afterwards is the answer, so stopping never reports
    // a failure to the page.
    co_await rt.controller.stop();
    co_return rt.controller.snapshot();
}

asio::awaitable<Result<SessionSnapshot>> set_read_only(AppRuntime rt, bool read_only) {
    if (in_service_mode(rt)) {
        service_link::StateRequest request = service_link::SetReadOnly{read_only};
        co_return co_await service_link::expect_state(std::move(request));
    }
    auto changed = co_await rt.controller.set_read_only(read_only);
    co_return outermost_only(std::move(changed));
}

asio::awaitable<Result<SessionSnapshot>> respond_session_request(AppRuntime rt, std::string request_id,
                                                                 bool accepted) {
    if (in_service_mode(rt)) {
        service_link::StateRequest request = service_link::RespondSessionRequest{std::move(request_id), accepted};
        co_return co_await service_link::expect_state(std::move(request));
    }
    // Passed on unchanged, without outermost_only.
    co_return co_await rt.controller.respond_session_request(std::move(request_id), accepted);
}

asio::awaitable<Result<SessionSnapshot>> disconnect_viewers(AppRuntime rt) {
    if (in_service_mode(rt)) {
        service_link::StateRequest request = service_link::DisconnectViewers{};
        co_return co_await service_link::expect_state(std::move(request));
    }
    co_return co_await rt.controller.disconnect_viewers();
}

asio::awaitable<SessionSnapshot> get_state(AppRuntime rt) {
    if (in_service_mode(rt)) {
        service_link::StateRequest request = service_link::GetState{};
        auto remote = co_await service_link::expect_state(std::move(request));
        // A failed worker request is not reported: the local snapshot is returned instead.
        if (remote) co_return std::move(*remote);
    }
    co_return rt.controller.snapshot();
}

asio::awaitable<std::vector<LogEntry>> get_logs(AppRuntime rt) {
    if (in_service_mode(rt)) {
        auto remote = co_await service_link::get_logs();
        if (remote) co_return std::move(*remote);
    }
    co_return rt.controller.get_logs();
}

asio::awaitable<Result<SessionSnapshot>> clear_logs(AppRuntime rt) {
    if (in_service_mode(rt)) {
        service_link::StateRequest request = service_link::ClearLogs{};
        co_return co_await service_link::expect_state(std::move(request));
    }
    // clear_logs gives no result; the snapshot after it is the answer.
    rt.controller.clear_logs();
    co_return rt.controller.snapshot();
}

asio::awaitable<Result<std::vector<proto::ChatMessage>>> get_chat(AppRuntime rt) {
    // In service mode there is no local fallback for chat; worker errors reach the caller.
    if (in_service_mode(rt)) co_return co_await service_link::get_chat();
    co_return rt.controller.get_chat_messages();
}

asio::awaitable<Result<std::vector<proto::ChatMessage>>> send_chat(AppRuntime rt, std::string text) {
    if (in_service_mode(rt)) co_return co_await service_link::send_chat(std::move(text));
    auto sent = co_await rt.controller.send_chat_message(std::move(text));
    // On success the whole chat list after sending is returned, not just the new message.
    if (!sent) co_return Error(sent.error().outermost());
    co_return rt.controller.get_chat_messages();
}

asio::awaitable<Result<SessionSnapshot>> mark_chat_read(AppRuntime rt) {
    if (in_service_mode(rt)) {
        service_link::StateRequest request = service_link::MarkChatRead{};
        co_return co_await service_link::expect_state(std::move(request));
    }
    rt.controller.mark_chat_read();
    co_return rt.controller.snapshot();
}

asio::awaitable<config::ClientConfig> get_config(AppRuntime rt) {
    if (in_service_mode(rt)) {
        auto remote = co_await service_link::get_config();
        if (remote) {
            // The worker's configuration also replaces the shared local copy, so later local
            // reads, such as in start_session, see it.
            rt.shared_config->replace(*remote);
            co_return std::move(*remote);
        }
    }
    co_return rt.shared_config->copy();
}

}  // namespace quirn::app::commands
