// The page commands check_update_now (the update check run at once, each step shown in the update state, a found
// update kept for a later install) and install_update_now.
#pragma once

#include "quirn/app/app_runtime.hpp"
#include "quirn/app/updater_state.hpp"
#include "quirn/base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quirn::app {

// The update check against the relay URL's update server (updater::check_for_update over the real client; tests
// pass a fake).
using UpdateCheck =
    std::function<boost::asio::awaitable<Result<std::optional<AvailableUpdate>>>(std::string relay_url)>;

namespace commands {

// While an install runs: the current state, nothing else. Otherwise "checking", then the check against the
// session's relay URL (the worker's while `service_mode` is set and it answers), then "error" (with a warn entry in
// the session log; the stored update stays), "up_to_date" (the stored update is dropped) or "available" (the update
// is stored). Fails with the check's outermost message; else the update state as it is afterwards.
boost::asio::awaitable<Result<UpdateState>> check_update_now(AppRuntime rt, EventSink emit, UpdateCheck check);

// While `service_mode` is set: asks the worker to update itself and shows "installing" (its failure is answered
// and changes nothing). Otherwise installs the stored update, or the one a silent check against the session's
// relay URL finds ("Kein neueres Update verfügbar." when there is none), through UpdaterHandle::perform_install.
// Fails with the message the page shows.
boost::asio::awaitable<Result<void>> install_update_now(AppRuntime rt, ShellHandle shell, UpdateCheck check,
                                                        InstallSteps steps);

}  // namespace commands
}  // namespace quirn::app
