// What the page's session and settings commands do with the support session: one interface, two
// implementations. In process it works on the `SupportController` and the shared configuration; while
// `service_mode` is set it asks the service worker over the service IPC (service_link). A command picks the
// implementation once, at its start, through session_ops(); the flag can change while the application runs
// (the service action clears it), so the choice is made per command, never per step.
#pragma once

#include "quirn/app/app_runtime.hpp"
#include "quirn/base/error.hpp"
#include "quirn/host/config.hpp"
#include "quirn/proto/records.hpp"
#include "quirn/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quirn::app {

struct SystemCalls;

// Failures carry the text the page shows.
class SessionOps {
public:
    template <class T>
    using Op = boost::asio::awaitable<T>;
    using Snapshot = Result<state::SessionSnapshot>;
    using ChatLines = Result<std::vector<proto::ChatMessage>>;

    virtual ~SessionOps() = default;

    // In process: starts the session with the relay URL as received and auto-accept and audio from the shared
    // configuration. The worker's session is neither started nor stopped: both answer with its state.
    virtual Op<Snapshot> start(std::string relay_url, bool read_only) = 0;
    virtual Op<Snapshot> stop() = 0;
    virtual Op<Snapshot> set_read_only(bool read_only) = 0;
    virtual Op<Snapshot> respond_session_request(std::string request_id, bool accepted) = 0;
    virtual Op<Snapshot> disconnect_viewers() = 0;

    // Never fails: the worker's state, or the in-process one when the worker does not answer as expected.
    virtual Op<state::SessionSnapshot> get_state() = 0;
    // Never fails, newest first, with the same fallback as get_state.
    virtual Op<std::vector<state::LogEntry>> get_logs() = 0;
    virtual Op<Snapshot> clear_logs() = 0;

    // The chat history, oldest first; send_chat answers with the whole history after the line.
    virtual Op<ChatLines> get_chat() = 0;
    virtual Op<ChatLines> send_chat(std::string text) = 0;
    virtual Op<Snapshot> mark_chat_read() = 0;

    // Never fails: the worker's configuration (which then becomes the shared one), else the shared configuration.
    virtual Op<config::ClientConfig> get_config() = 0;
    // In process, comparing with the shared configuration: the login item when `autostart` changed (a failure is
    // logged as "Autostart konnte nicht geändert werden" and ends the save), the settings file, the shared
    // configuration, then auto-accept and audio of the controller where they changed (an engine that fails for
    // the new audio setting is the answer; the settings stay saved). The worker stores and applies the
    // configuration itself, and what it stored becomes the shared one.
    virtual Op<Result<config::ClientConfig>> save_config(config::ClientConfig next, SystemCalls system) = 0;
};

// The implementation for one command: the service worker's while `service_mode` is set, else the in-process one.
// Reads the flag once.
std::unique_ptr<SessionOps> session_ops(const AppRuntime& rt);

}  // namespace quirn::app
