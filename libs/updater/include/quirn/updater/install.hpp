// One install of a found update, the same for every caller: the write probe, the download and staging, the caller's
// last step before the stop, the session's stop, the replacement on the blocking pool and, when that fails, the
// session's restart. The caller supplies the steps that reach its session and its replacement, and an observer that
// turns each stage into its own page states and log texts.
//
//   InstallSequence steps{...};      // probe, download, stop, apply, restart (+ the blocking pool)
//   InstallObserver seen{...};       // progress, staged, failed before / after the stop, installed
//   Result<void> done = co_await run_install(std::move(update), std::move(steps), std::move(seen));
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/updater/staging.hpp"
#include "quirn/updater/update.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quirn::updater {

// The steps of one install. All but `before_stop` must be set.
struct InstallSequence {
    // The write probe beside the installed program (check_install_location_writable).
    std::function<Result<std::filesystem::path>()> check_install_location_writable;
    // Download, digest check and staging; reports each new percentage to the progress it is given.
    std::function<boost::asio::awaitable<Result<PreparedUpdate>>(AvailableUpdate, DownloadProgress)>
        download_and_stage;
    // The last step that may fail with the session untouched, after the staging (optional).
    std::function<boost::asio::awaitable<Result<void>>()> before_stop;
    // The session's stop without telling the relay.
    std::function<boost::asio::awaitable<void>()> stop_session;
    // The replacement of the installed program by the staged one. Blocks: runs on `blocking_pool`.
    std::function<Result<void>(PreparedUpdate)> apply;
    // After a failed replacement: the session started again with the values it had before the stop.
    std::function<boost::asio::awaitable<void>()> restart_session;
    // Where `apply` runs (none: on the calling thread).
    boost::asio::thread_pool* blocking_pool = nullptr;
};

// What the caller shows and logs of an install; every member is optional.
struct InstallObserver {
    // Each new percentage of the download.
    std::function<void(std::uint8_t percent)> progress;
    // The update is staged; `before_stop` comes next.
    std::function<void()> staged;
    // A failure with the session untouched: its outermost message.
    std::function<void(const std::string& message)> failed_before_stop;
    // A failure after the stop, called before the restart: its outermost message.
    std::function<void(const std::string& message)> failed_after_stop;
    // The replacement succeeded.
    std::function<void()> installed;
};

// Runs `steps` for `update`: a failure before the stop ends the install there; one after it (the stop and the
// replacement included) is followed by the restart. A step that throws fails like one that reports an error, with
// "Interner Update-Fehler: …"; the task's own cancellation (operation_aborted) is thrown on. Returns the failure's
// outermost message.
boost::asio::awaitable<Result<void>> run_install(AvailableUpdate update, InstallSequence steps,
                                                 InstallObserver observer);

}  // namespace quirn::updater
