// The page commands that control and read the support session, and get_config. Each reads `service_mode` once
// and works on the in-process controller, or on the service worker while the flag is set.
#pragma once

#include "quirn/app/app_runtime.hpp"
#include "quirn/base/error.hpp"
#include "quirn/proto/records.hpp"
#include "quirn/host/config.hpp"
#include "quirn/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace quirn::app::commands {

namespace asio = boost::asio;
using state::LogEntry;
using state::SessionSnapshot;

// The relay URL is passed on exactly as received; auto-accept and audio come from the shared configuration.
asio::awaitable<Result<SessionSnapshot>> start_session(AppRuntime rt, std::string relay_url, bool read_only);
asio::awaitable<Result<SessionSnapshot>> stop_session(AppRuntime rt);
asio::awaitable<Result<SessionSnapshot>> set_read_only(AppRuntime rt, bool read_only);
asio::awaitable<Result<SessionSnapshot>> respond_session_request(AppRuntime rt, std::string request_id, bool accepted);
asio::awaitable<Result<SessionSnapshot>> disconnect_viewers(AppRuntime rt);

// Never fails: the worker's state, or the in-process one when the worker does not answer as expected.
asio::awaitable<SessionSnapshot> get_state(AppRuntime rt);
// Never fails, with the same fallback as get_state.
asio::awaitable<std::vector<LogEntry>> get_logs(AppRuntime rt);
asio::awaitable<Result<SessionSnapshot>> clear_logs(AppRuntime rt);
asio::awaitable<Result<std::vector<proto::ChatMessage>>> get_chat(AppRuntime rt);
asio::awaitable<Result<std::vector<proto::ChatMessage>>> send_chat(AppRuntime rt, std::string text);
asio::awaitable<Result<SessionSnapshot>> mark_chat_read(AppRuntime rt);

// Never fails: the worker's configuration (which then becomes the shared one), else the shared configuration.
asio::awaitable<config::ClientConfig> get_config(AppRuntime rt);

}  // namespace quirn::app::commands
