// Until the service IPC client is part of the application, every call fails the way a call fails when no worker
// has published its endpoint file.
#include "quirn/app/service_link.hpp"

namespace quirn::app::service_link {

namespace {
Error no_endpoint() { return Error("Service-IPC-Datei nicht gefunden"); }
}  // namespace

boost::asio::awaitable<Result<state::SessionSnapshot>> expect_state(StateRequest) { co_return no_endpoint(); }
boost::asio::awaitable<Result<std::vector<state::LogEntry>>> get_logs() { co_return no_endpoint(); }
boost::asio::awaitable<Result<std::vector<proto::ChatMessage>>> get_chat() { co_return no_endpoint(); }
boost::asio::awaitable<Result<std::vector<proto::ChatMessage>>> send_chat(std::string) { co_return no_endpoint(); }
boost::asio::awaitable<Result<config::ClientConfig>> get_config() { co_return no_endpoint(); }

}  // namespace quirn::app::service_link
