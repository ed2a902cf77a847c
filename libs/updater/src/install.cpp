#include "quirn/updater/install.hpp"

#include "quirn/base/async/executor.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

namespace quirn::updater {

namespace asio = boost::asio;

namespace {

// The error of a step that threw, called inside its handler: it fails like a reported error. The task's own
// cancellation is thrown on and ends the install.
Error thrown_step_error() {
    try {
        throw;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        return Error(fmt::format("Interner Update-Fehler: {}", e.what()));
    } catch (const std::exception& e) {
        return Error(fmt::format("Interner Update-Fehler: {}", e.what()));
    } catch (...) {
        return Error("Interner Update-Fehler: unknown failure");
    }
}

}  // namespace

// Arguments of awaited calls are named locals moved in (GCC 12 may destroy temporaries of a co_await twice).
asio::awaitable<Result<void>> run_install(AvailableUpdate update, InstallSequence steps, InstallObserver observer) {
    // Before the stop: the session runs on as it was.
    const auto failed_before_stop = [&observer](const Error& error) -> Result<void> {
        std::string message = error.outermost();
        if (observer.failed_before_stop) observer.failed_before_stop(message);
        return Error(std::move(message));
    };

    std::optional<Error> step_failure;
    std::optional<PreparedUpdate> prepared;
    try {
        auto writable = steps.check_install_location_writable();
        if (!writable) {
            step_failure = writable.error();
        } else {
            DownloadProgress progress = [report = observer.progress](std::uint8_t percent) {
                if (report) report(percent);
            };
            auto staged = co_await steps.download_and_stage(std::move(update), std::move(progress));
            if (staged) {
                prepared = std::move(*staged);
            } else {
                step_failure = staged.error();
            }
        }
    } catch (...) {
        step_failure = thrown_step_error();
    }
    if (step_failure) co_return failed_before_stop(*step_failure);

    if (observer.staged) observer.staged();
    if (steps.before_stop) {
        try {
            auto ready = co_await steps.before_stop();
            if (!ready) step_failure = ready.error();
        } catch (...) {
            step_failure = thrown_step_error();
        }
        if (step_failure) co_return failed_before_stop(*step_failure);
    }

    // From here on a failure, a throwing stop included, is followed by the restart.
    std::optional<std::string> failure;
    try {
        co_await steps.stop_session();
        auto apply = [fn = steps.apply, p = std::move(*prepared)]() mutable { return fn(std::move(p)); };
        Result<void> replaced = co_await async::on_blocking_pool(steps.blocking_pool, std::move(apply));
        if (!replaced) failure = replaced.error().outermost();
    } catch (...) {
        failure = thrown_step_error().outermost();
    }

    if (!failure) {
        if (observer.installed) observer.installed();
        co_return ok();
    }
    if (observer.failed_after_stop) observer.failed_after_stop(*failure);
    co_await steps.restart_session();
    co_return Error(std::move(*failure));
}

}  // namespace quirn::updater
