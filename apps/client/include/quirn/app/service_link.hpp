// The client of the service worker's IPC, used while `service_mode` is set (session_ops, install_update_now).
// Each call is one request over the service IPC; its failures (a failed call, an error reply of the worker, a
// reply of an unexpected kind) arrive as errors whose outermost message is the text for the page.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/proto/records.hpp"
#include "quirn/host/config.hpp"
#include "quirn/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>
#include <vector>

namespace quirn::app::service_link {

// The requests the desktop application sends to the worker.
struct GetState {};
struct SetReadOnly {
    bool read_only = false;
};
struct RespondSessionRequest {
    std::string request_id;
    bool accepted = false;
};
struct DisconnectViewers {};
struct ClearLogs {};
struct MarkChatRead {};
// The worker runs its own update.
struct TriggerUpdate {};
using StateRequest = std::variant<GetState, SetReadOnly, RespondSessionRequest, DisconnectViewers, ClearLogs,
                                  MarkChatRead, TriggerUpdate>;

// A request answered by the worker's session state.
boost::asio::awaitable<Result<state::SessionSnapshot>> expect_state(StateRequest request);
// The worker's session log, newest first.
boost::asio::awaitable<Result<std::vector<state::LogEntry>>> get_logs();
// The worker's chat history, oldest first.
boost::asio::awaitable<Result<std::vector<proto::ChatMessage>>> get_chat();
// Sends a chat line through the worker's session; its whole chat history afterwards.
boost::asio::awaitable<Result<std::vector<proto::ChatMessage>>> send_chat(std::string text);
// The worker's configuration.
boost::asio::awaitable<Result<config::ClientConfig>> get_config();
// Hands the worker a new configuration, which it stores and applies to its own session; the configuration it
// stored.
boost::asio::awaitable<Result<config::ClientConfig>> save_config(config::ClientConfig next);

}  // namespace quirn::app::service_link
