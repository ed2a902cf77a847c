#include "quirn/app/settings_commands.hpp"

#include "quirn/app/service_link.hpp"

#include <utility>

namespace quirn::app::commands {

namespace {

boost::asio::awaitable<Result<config::ClientConfig>> save_in_worker(AppRuntime rt, config::ClientConfig next) {
    auto stored = co_await service_link::save_config(std::move(next));
    if (!stored) co_return stored.error();
    rt.shared_config->replace(*stored);
    co_return std::move(*stored);
}

}  // namespace

boost::asio::awaitable<Result<config::ClientConfig>> save_config(AppRuntime rt, config::ClientConfig next,
                                                                 SystemCalls system) {
    // Two quick switch changes must not interleave the login item, the file and the shared configuration.
    auto serial = co_await rt.settings_lock->lock();
    if (rt.service_mode->load()) co_return co_await save_in_worker(std::move(rt), std::move(next));

    const config::ClientConfig previous = rt.shared_config->copy();
    if (previous.autostart != next.autostart) {
        auto switched = system.set_autostart_enabled(next.autostart);
        if (!switched) {
            std::string message = switched.error().outermost();
            rt.controller.push_log(state::LogLevel::Error, "Autostart konnte nicht geändert werden", message);
            co_return Error(std::move(message));
        }
    }
    if (auto saved = system.save_client_config(next); !saved) co_return Error(saved.error().outermost());
    rt.shared_config->replace(next);

    if (previous.auto_accept != next.auto_accept) (void)co_await rt.controller.set_auto_accept(next.auto_accept);
    if (previous.audio_enabled != next.audio_enabled) {
        auto swapped = co_await rt.controller.set_audio_enabled(next.audio_enabled);
        if (!swapped) co_return Error(swapped.error().outermost());
    }
    co_return next;
}

}  // namespace quirn::app::commands
