// The headless service worker: one support session without a window, driven over the service IPC, with its settings
// from service.json and an update loop of its own.
//
//   WorkerOptions options;
//   options.fallback_relay_url = default_relay_url();
//   options.controller.blocking_pool = &runtime.blocking_pool();
//   Result<void> r = co_await run_service_worker_main(std::move(options));   // until SIGINT or SIGTERM
//
// Start: the lock of the endpoint's folder (a second worker there fails with kAnotherWorkerRuns), the configuration,
// the relay URL (the stored one unless blank, else the fallback), the controller (read-only unless control is
// allowed), the update-trigger channel, the log entry "Windows SYSTEM-Dienst gestartet (v...)", the IPC server
// (its failure and the lock's are the worker's only errors), the first session start (a failure is a warning; the
// worker keeps serving), the update loop. Stop: the IPC server refuses further requests with "Dienst wird beendet."
// and lets those running end, the session stops normally (the relay is told), then the IPC server closes (the
// endpoint file is deleted) and the lock is given back.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/error.hpp"
#include "quirn/service_worker/service_ipc_server.hpp"
#include "quirn/session/controller.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quirn::service_worker {

// The period of the automatic update checks; the first one comes one period after the update loop started.
inline constexpr std::chrono::milliseconds kUpdatePeriod{1800 * 1000};
// The capacity of the update-trigger channel; further requests are dropped while it is full.
inline constexpr std::size_t kUpdateTriggerCapacity = 4;
// The file in the endpoint's folder that a running worker holds locked.
inline constexpr const char* kWorkerLockFile = "worker.lock";
// The error of a worker whose folder has a running worker already.
inline constexpr const char* kAnotherWorkerRuns = "Ein anderer Service-Worker läuft bereits.";

// Why the update routine runs.
enum class UpdateReason : std::uint8_t {
    Requested,  // a supporter's request or the IPC command "trigger_update"
    Periodic,   // a periodic tick with automatic updates on and no supporter connected
};

// One run of the update routine.
using UpdateRoutine = std::function<boost::asio::awaitable<void>(UpdateReason)>;
// Makes the worker's update routine for its controller.
using UpdateRoutineFactory = std::function<UpdateRoutine(controller::SupportController)>;

struct WorkerOptions {
    // The relay URL when service.json names none (the start-up's default_relay_url()).
    std::string fallback_relay_url;
    // Empty: win_service::service_ipc_path().
    std::filesystem::path endpoint_path;
    // The runtime's blocking pool and the session timings; without a Ctrl+Alt+Del call the worker's sessions use
    // win_service::trigger_secure_attention_sequence.
    controller::ControllerOptions controller;
    service_ipc::ServerTiming ipc;
    std::chrono::milliseconds update_period = kUpdatePeriod;
    // None: update requests and ticks are taken and nothing runs.
    UpdateRoutineFactory make_update_routine;
};

// Runs the worker until SIGINT or SIGTERM (both stop it in order; when neither can be watched it stops at once). Fails
// only when another worker runs in the endpoint's folder or the IPC server cannot be started; nothing of the worker
// runs on then.
boost::asio::awaitable<Result<void>> run_service_worker_main(WorkerOptions options);

// The update loop: runs `routine` for every message of `triggers`, whatever the configuration and the session say,
// and at every tick of a fixed `period` when service.json has automatic updates on and no supporter is connected. The
// first tick comes one period after the start. One run at a time; requests arriving meanwhile wait in the channel. A
// closed channel leaves the ticks. Ends only by cancellation.
boost::asio::awaitable<void> service_worker_update_listener(controller::SupportController controller,
                                                            async::MpscReceiver<tunnel::Signal> triggers,
                                                            std::chrono::milliseconds period, UpdateRoutine routine);

}  // namespace quirn::service_worker
