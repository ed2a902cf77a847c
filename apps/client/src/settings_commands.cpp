#include "quirn/app/settings_commands.hpp"

#include "quirn/app/session_ops.hpp"

#include <utility>

namespace quirn::app::commands {

boost::asio::awaitable<Result<config::ClientConfig>> save_config(AppRuntime rt, config::ClientConfig next,
                                                                 SystemCalls system) {
    // Two quick switch changes must not interleave the login item, the file and the shared configuration.
    auto serial = co_await rt.settings_lock->lock();
    std::unique_ptr<SessionOps> ops = session_ops(rt);
    co_return co_await ops->save_config(std::move(next), std::move(system));
}

}  // namespace quirn::app::commands
