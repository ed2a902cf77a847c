// The shared state of the desktop application.
#pragma once

#include "quirn/app/updater_state.hpp"
#include "quirn/base/async/async_mutex.hpp"
#include "quirn/host/config.hpp"
#include "quirn/session/controller.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace quirn::app {

// The settings as the running application uses them, behind the "config lock". The lock is held only for one
// copy or one replacement of the whole record, never across a wait.
class SharedConfig {
public:
    explicit SharedConfig(config::ClientConfig initial) : value_(std::move(initial)) {}
    config::ClientConfig copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void replace(config::ClientConfig next) {
        std::lock_guard lock(mutex_);
        value_ = std::move(next);
    }

private:
    mutable std::mutex mutex_;
    config::ClientConfig value_;
};

// Every member is a shared handle: copies of AppRuntime share the data.
struct AppRuntime {
    controller::SupportController controller;
    UpdaterHandle updater;
    std::shared_ptr<SharedConfig> shared_config;
    // An exit of the application is under way: the next close or exit request passes.
    std::shared_ptr<std::atomic<bool>> exit_requested = std::make_shared<std::atomic<bool>>(false);
    // Session commands go to the service worker instead of the in-process controller.
    std::shared_ptr<std::atomic<bool>> service_mode = std::make_shared<std::atomic<bool>>(false);
    // Held by save_config from its start to its answer, so that two saves never interleave their steps.
    std::shared_ptr<async::AsyncMutex> settings_lock = std::make_shared<async::AsyncMutex>();
};

}  // namespace quirn::app
