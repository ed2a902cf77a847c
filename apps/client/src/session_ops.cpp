/*
 * Provides the session operations behind SessionOps in two forms, chosen once by session_ops from
 * service_mode. LocalSession drives this process's controller and shared configuration.
 * WorkerSession forwards each operation to the service worker over service_link, and uses a
 * LocalSession built from the same runtime only as a fallback for get_state, get_logs and
 * get_config. Because the choice is fixed when the object is made, an object keeps its form if
 * service_mode changes later. save_config differs most: locally it switches autostart, writes the
 * configuration and pushes changed settings to the controller; for the worker it is one IPC
 * request.
 */
#include "quirn/app/session_ops.hpp"

#include "quirn/app/application.hpp"
#include "quirn/app/service_link.hpp"

#include <utility>

namespace quirn::app {

namespace {

// A failure as the page sees it: only its outermost message.
template <class T>
Result<T> outermost_only(Result<T> r) {
    if (!r) return Error(r.error().outermost());
    return r;
}

// The session of this process: the controller and the shared configuration.
class LocalSession final : public SessionOps {
public:
    explicit LocalSession(AppRuntime rt) : rt_(std::move(rt)) {}

    // The auto-accept and audio flags are taken from the shared configuration at start, not from
    // the caller.
    Op<Snapshot> start(std::string relay_url, bool read_only) override {
        const config::ClientConfig cfg = rt_.shared_config->copy();
        controller::SessionStart what;
        what.relay_url = std::move(relay_url);
        what.read_only = read_only;
        what.auto_accept = cfg.auto_accept;
        what.audio_enabled = cfg.audio_enabled;
        auto started = co_await rt_.controller.start(std::move(what));
        co_return outermost_only(std::move(started));
    }

    // The snapshot after stopping is the result, so stop never reports a failure.
    Op<Snapshot> stop() override {
        co_await rt_.controller.stop();
        co_return rt_.controller.snapshot();
    }

    Op<Snapshot> set_read_only(bool read_only) override {
        auto changed = co_await rt_.controller.set_read_only(read_only);
        co_return outermost_only(std::move(changed));
    }

    Op<Snapshot> respond_session_request(std::string request_id, bool accepted) override {
        // Passed on without outermost_only.
        co_return co_await rt_.controller.respond_session_request(std::move(request_id), accepted);
    }

    Op<Snapshot> disconnect_viewers() override { co_return co_await rt_.controller.disconnect_viewers(); }

    Op<state::SessionSnapshot> get_state() override { co_return rt_.controller.snapshot(); }

    Op<std::vector<state::LogEntry>> get_logs() override { co_return rt_.controller.get_logs(); }

    Op<Snapshot> clear_logs() override {
        rt_.controller.clear_logs();
        co_return rt_.controller.snapshot();
    }

    Op<ChatLines> get_chat() override { co_return rt_.controller.get_chat_messages(); }

    Op<ChatLines> send_chat(std::string text) override {
        auto sent = co_await rt_.controller.send_chat_message(std::move(text));
        if (!sent) co_return Error(sent.error().outermost());
        co_return rt_.controller.get_chat_messages();
    }

    Op<Snapshot> mark_chat_read() override {
        rt_.controller.mark_chat_read();
        co_return rt_.controller.snapshot();
    }

    Op<config::ClientConfig> get_config() override { co_return rt_.shared_config->copy(); }

    Op<Result<config::ClientConfig>> save_config(config::ClientConfig next, SystemCalls system) override {
        // Copied before any change so that each field of next can be compared with the old value.
        const config::ClientConfig previous = rt_.shared_config->copy();
        // Autostart is switched first. If that fails, the error is logged on the controller and
        // returned, and the configuration is neither saved nor replaced.
        if (previous.autostart != next.autostart) {
            auto switched = system.set_autostart_enabled(next.autostart);
            if (!switched) {
                std::string message = switched.error().outermost();
                rt_.controller.push_log(state::LogLevel::Error, "Autostart konnte nicht geändert werden", message);
                co_return Error(std::move(message));
            }
        }
        // The shared configuration is replaced only after the save succeeded.
        if (auto saved = system.save_client_config(next); !saved) co_return Error(saved.error().outermost());
        rt_.shared_config->replace(next);

        // The auto-accept result is discarded. An audio failure is returned, though the saved file
        // and shared configuration already hold next by then.
        if (previous.auto_accept != next.auto_accept) (void)co_await rt_.controller.set_auto_accept(next.auto_accept);
        if (previous.audio_enabled != next.audio_enabled) {
            auto swapped = co_await rt_.controller.set_audio_enabled(next.audio_enabled);
            if (!swapped) co_return Error(swapped.error().outermost());
        }
        co_return next;
    }

private:
    AppRuntime rt_;
};

// The service worker's session, one IPC request per operation. Reads that the worker does not answer as
// expected fall back to this process's session.
class WorkerSession final : public SessionOps {
public:
    // rt_ is declared before local_, so it is copied from rt before rt is moved into local_.
    // Swapping the member order would copy from a moved-from runtime.
    explicit WorkerSession(AppRuntime rt) : rt_(rt), local_(std::move(rt)) {}

    // Starting and stopping leave the worker's session alone: the page only learns its state.
    Op<Snapshot> start(std::string, bool) override { return ask(service_link::GetState{}); }
    Op<Snapshot> stop() override { return ask(service_link::GetState{}); }

    Op<Snapshot> set_read_only(bool read_only) override { return ask(service_link::SetReadOnly{read_only}); }

    Op<Snapshot> respond_session_request(std::string request_id, bool accepted) override {
        return ask(service_link::RespondSessionRequest{std::move(request_id), accepted});
    }

    Op<Snapshot> disconnect_viewers() override { return ask(service_link::DisconnectViewers{}); }

    // If the worker does not answer with a state, the local snapshot is returned without an error.
    Op<state::SessionSnapshot> get_state() override {
        service_link::StateRequest request = service_link::GetState{};
        auto remote = co_await ask(std::move(request));
        if (remote) co_return std::move(*remote);
        co_return co_await local_.get_state();
    }

    Op<std::vector<state::LogEntry>> get_logs() override {
        auto remote = co_await service_link::get_logs();
        if (remote) co_return std::move(*remote);
        co_return co_await local_.get_logs();
    }

    Op<Snapshot> clear_logs() override { return ask(service_link::ClearLogs{}); }

    // Chat has no local fallback; worker errors reach the caller.
    Op<ChatLines> get_chat() override { return service_link::get_chat(); }

    Op<ChatLines> send_chat(std::string text) override { return service_link::send_chat(std::move(text)); }

    Op<Snapshot> mark_chat_read() override { return ask(service_link::MarkChatRead{}); }

    Op<config::ClientConfig> get_config() override {
        auto remote = co_await service_link::get_config();
        if (remote) {
            rt_.shared_config->replace(*remote);
            co_return std::move(*remote);
        }
        co_return co_await local_.get_config();
    }

    // SystemCalls goes unused: autostart and storage are left to the worker, and the configuration
    // it replies with becomes the shared copy.
    Op<Result<config::ClientConfig>> save_config(config::ClientConfig next, SystemCalls) override {
        auto stored = co_await service_link::save_config(std::move(next));
        // On failure the shared configuration stays as it was.
        if (!stored) co_return stored.error();
        rt_.shared_config->replace(*stored);
        co_return std::move(*stored);
    }

private:
    // Needs no member state; each call is one IPC request whose result is returned as it is.
    static Op<Snapshot> ask(service_link::StateRequest request) {
        return service_link::expect_state(std::move(request));
    }

    AppRuntime rt_;
    LocalSession local_;
};

}  // namespace

// The runtime is copied into the new object; service_mode is read only here, once per call.
std::unique_ptr<SessionOps> session_ops(const AppRuntime& rt) {
    if (rt.service_mode->load()) return std::make_unique<WorkerSession>(rt);
    return std::make_unique<LocalSession>(rt);
}

}  // namespace quirn::app
