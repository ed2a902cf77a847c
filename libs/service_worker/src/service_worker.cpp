#include "quirn/service_worker/service_worker.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/select.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/text.hpp"
#include "quirn/base/version.hpp"
#include "quirn/service/win_service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>
#include <utility>

namespace quirn::service_worker {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The stored relay URL as stored, unless it is missing or blank.
std::string choose_relay_url(const config::ClientConfig& cfg, const std::string& fallback) {
    if (cfg.relay_url && !text::trim(*cfg.relay_url).empty()) return *cfg.relay_url;
    return fallback;
}

enum class LoopEvent : std::uint8_t { Request, Tick };

// The lock that makes a worker the only one of its folder, held until it goes.
class WorkerLock {
public:
    explicit WorkerLock(int fd) : fd_(fd) {}
    WorkerLock(WorkerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    WorkerLock& operator=(WorkerLock&&) = delete;
    WorkerLock(const WorkerLock&) = delete;
    WorkerLock& operator=(const WorkerLock&) = delete;
    ~WorkerLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the file gives the lock back
    }

private:
    int fd_;
};

// Takes the lock file of the private `folder` (made if missing) for this worker's life. The file stays behind: a
// worker that removed it could let two workers hold locks on two different files.
Result<WorkerLock> lock_worker_folder(const std::filesystem::path& folder) {
    QUIRN_CHECK(win_service::prepare_private_folder(folder));
    const std::filesystem::path path = folder / kWorkerLockFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error(std::system_category().message(errno));
    WorkerLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Error(kAnotherWorkerRuns);
        return Error(std::system_category().message(errno));
    }
    return lock;
}

}  // namespace

asio::awaitable<void> service_worker_update_listener(controller::SupportController controller,
                                                     async::MpscReceiver<tunnel::Signal> triggers,
                                                     std::chrono::milliseconds period, UpdateRoutine routine) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // A fixed-period tick whose first one, due at once, is consumed here.
    Clock::time_point next_tick = Clock::now() + period;
    async::Bell bell;
    for (;;) {
        // A closed channel is switched off for this wait only; the next wait looks at it again.
        bool open = true;
        auto poll = [&](std::size_t source) -> std::optional<LoopEvent> {
            if (source == 0) {
                if (async::poll_queue(triggers, open)) return LoopEvent::Request;
                return std::nullopt;
            }
            if (Clock::now() >= next_tick) return LoopEvent::Tick;
            return std::nullopt;
        };
        auto arm = [&](std::size_t source, const async::Bell& b) {
            if (source == 0) return open ? triggers.arm(b) : async::BellArm();
            return async::BellArm::at(ex, next_tick, b);
        };
        const LoopEvent event = co_await async::next_ready<LoopEvent>(bell, 2, poll, arm);
        if (event == LoopEvent::Request) {
            co_await routine(UpdateReason::Requested);
        } else {
            next_tick += period;
            const bool auto_update = win_service::load_service_config().auto_update;
            const std::uint64_t viewers = controller.snapshot().active_viewers;
            const bool run = auto_update && viewers == 0;
            spdlog::debug("service worker update tick auto_update={} active_viewers={} run={}", auto_update,
                          viewers, run);
            if (run) co_await routine(UpdateReason::Periodic);
        }
    }
}

asio::awaitable<Result<void>> run_service_worker_main(WorkerOptions options) {
    const auto ex = co_await asio::this_coro::executor;

    // Watched from the start, so a stop request during the start-up is kept until the worker waits for it.
    asio::signal_set signals(ex);
    bool watching = false;
    for (const int sig : {SIGINT, SIGTERM}) {
        boost::system::error_code ec;
        signals.add(sig, ec);
        if (!ec) watching = true;
    }

    std::filesystem::path endpoint =
        options.endpoint_path.empty() ? win_service::service_ipc_path() : std::move(options.endpoint_path);
    auto only_worker = lock_worker_folder(endpoint.parent_path());
    if (!only_worker) co_return std::move(only_worker).error();

    const config::ClientConfig cfg = win_service::load_service_config();
    const std::string relay_url = choose_relay_url(cfg, options.fallback_relay_url);
    const bool read_only = !cfg.default_allow_control;
    if (!options.controller.secure_attention)
        options.controller.secure_attention = [] { return win_service::trigger_secure_attention_sequence(); };
    controller::SupportController controller(relay_url, read_only, options.controller);

    auto [trigger_tx, trigger_rx] = async::make_mpsc<tunnel::Signal>(kUpdateTriggerCapacity);
    controller.set_update_trigger_sender(std::move(trigger_tx));
    controller.push_log(state::LogLevel::Info,
                        "Windows SYSTEM-Dienst gestartet (v" + std::string(version::kVersion) + ")");

    const std::optional<std::string> no_engine_override;
    auto started_server = co_await service_ipc::ServiceIpcServer::start(std::move(endpoint), controller,
                                                                        no_engine_override, options.ipc);
    if (!started_server) co_return std::move(started_server).error();
    service_ipc::ServiceIpcServer server = std::move(*started_server);
    spdlog::info("service worker serving ipc port={}", server.port());

    controller::SessionStart first_start;
    first_start.relay_url = relay_url;
    first_start.read_only = read_only;
    first_start.auto_accept = cfg.auto_accept;
    first_start.audio_enabled = cfg.audio_enabled;
    auto first = co_await controller.start(std::move(first_start));
    if (!first) spdlog::warn("service worker initial session start failed err={}", first.error().outermost());

    UpdateRoutine routine;
    if (options.make_update_routine) routine = options.make_update_routine(controller);
    if (!routine) routine = [](UpdateReason) -> asio::awaitable<void> { co_return; };
    const async::Task listener = async::Task::spawn(
        async::base_executor(ex),
        service_worker_update_listener(controller, std::move(trigger_rx), options.update_period, std::move(routine)));

    if (watching) {
        auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) spdlog::info("service worker stopping signal={}", sig);
    }
    // Requests that come now change nothing; those already running end before the session does, and the endpoint
    // stays until the session has stopped. The update listener ends before the session stops, so no update routine
    // can start a session after that.
    co_await server.stop_serving();
    listener.abort();
    co_await listener.join();
    co_await controller.stop();
    co_await server.close();
    co_return ok();
}

}  // namespace quirn::service_worker
