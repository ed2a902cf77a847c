// Session lifecycle of the controller (start, stop, live changes).
#include "quirn/wrapper/controller.hpp"

namespace quirn::controller {

namespace asio = boost::asio;
using state::SessionSnapshot;

namespace {
// Every session call that returns a Result fails with this message in this build.
Error not_ready() { return Error("Sitzungen werden in diesem Build noch nicht unterstützt."); }
}  // namespace

// All arguments are ignored and no session is started.
asio::awaitable<Result<SessionSnapshot>> SupportController::start(std::string, std::string, std::optional<std::string>,
                                                                  bool, bool, bool) {
    co_return not_ready();
}
// Does nothing for any mode.
asio::awaitable<void> SupportController::stop_with_mode(tunnel::ShutdownMode) { co_return; }
// Clears the chat first, then ends the session through `stop_with_mode`.
asio::awaitable<void> SupportController::stop() {
    clear_chat();
    co_await stop_with_mode(tunnel::ShutdownMode::EndSession);
}
asio::awaitable<Result<SessionSnapshot>> SupportController::set_read_only(bool) { co_return not_ready(); }
asio::awaitable<Result<SessionSnapshot>> SupportController::set_audio_enabled(bool) { co_return not_ready(); }
asio::awaitable<Result<SessionSnapshot>> SupportController::select_display(unsigned) { co_return not_ready(); }
// These calls change nothing and return the current snapshot.
asio::awaitable<SessionSnapshot> SupportController::set_auto_accept(bool) { co_return snapshot(); }
asio::awaitable<SessionSnapshot> SupportController::respond_session_request(std::string, bool) { co_return snapshot(); }
asio::awaitable<SessionSnapshot> SupportController::disconnect_viewers() { co_return snapshot(); }

}  // namespace quirn::controller
