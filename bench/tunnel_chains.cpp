/*
 * Starts and stops what the tunnel benchmark measures against: an engine process on its own
 * runtime, a relay with a gateway and a tunnel registered with it, and per-measurement CPU and
 * exception accounting. Engine::start must succeed before TunnelChain::start, which reads the
 * engine's port and password. Every relay frame is passed to the chain's shared StreamWatch; a
 * measure arms it with watch() and then blocks in wait(). CostMeter takes counter snapshots when
 * it is built and subtracts them in done(). For a tunnel, it counts only the threads that
 * TunnelChain::start recorded by comparing the process's thread list before and after the tunnel
 * came up.
 */
#include "tunnel_chains.hpp"

#include "quirn/telk_standin/program_path.hpp"
#include "quirn/testing/trust_anchors.hpp"

#include "proc_cpu.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace quirn::bench {

namespace asio = boost::asio;

bool Engine::start() {
    quirn::telk_proc::TelkLaunchConfig config;
    config.file_transfers = "upload,download";
    config.telk_bin = telk_standin::program_path();
    auto spawn = [](quirn::telk_proc::TelkLaunchConfig c)
        -> asio::awaitable<std::optional<quirn::Result<quirn::telk_proc::ManagedTelk>>> {
        co_return co_await quirn::telk_proc::ManagedTelk::spawn(c, std::nullopt, {});
    };
    // The coroutine runs on the engine's runtime while this thread blocks on the future, so
    // start() returns only once the spawn has finished; an exception escaping the coroutine is
    // rethrown by get().
    auto started = asio::co_spawn(asio::make_strand(rt.executor()), spawn(config), asio::use_future).get();
    if (!*started) {
        std::fprintf(stderr, "engine did not start: %s\n", started->error().outermost().c_str());
        return false;
    }
    // The engine is kept only on success, so the destructor's check of telk decides whether a
    // shutdown is needed.
    telk.emplace(std::move(**started));
    return true;
}

Engine::~Engine() {
    if (telk) {
        auto stop = [](quirn::telk_proc::ManagedTelk& e) -> asio::awaitable<void> { co_await e.shutdown(); };
        // Shutdown runs on the runtime and is awaited here, before rt.stop(), so the executor is
        // still running while the engine shuts down.
        asio::co_spawn(asio::make_strand(rt.executor()), stop(*telk), asio::use_future).get();
    }
    rt.stop();
}

void StreamWatch::watch(std::uint32_t id) {
    // Body and flags are reset under the same lock that on_frame takes, and the id is switched
    // last.
    std::lock_guard lock(mutex_);
    body_.clear();
    ended_ = false;
    failed_ = false;
    id_.store(id);
}

void StreamWatch::on_frame(const quirn::proto::Frame& frame) {
    // A cheap relaxed filter applied to every relayed frame. An id of 0 means nothing is watched,
    // so frames carrying stream id 0 are never collected.
    if (frame.stream_id == 0 || frame.stream_id != id_.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock because watch() may switch streams between the relaxed load
        // and the lock; without this, a frame of the old stream could land in the new body.
        if (frame.stream_id != id_.load()) return;
        if (frame.kind == quirn::proto::FrameKind::Data) body_ += frame.payload.view();
        if (frame.kind == quirn::proto::FrameKind::End) ended_ = true;
        if (frame.kind == quirn::proto::FrameKind::StreamError) failed_ = true;
    }
    // Notified after the lock is released so the woken waiter does not block on mutex_ at once;
    // Data frames notify too, but wait's predicate only ends the wait on End or StreamError.
    changed_.notify_all();
}

std::optional<std::string> StreamWatch::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return ended_ || failed_; });
    // A timeout and a StreamError both give nullopt, and so does a stream that saw both End and
    // StreamError; the body is copied out while the lock is held.
    if (!ended_ || failed_) return std::nullopt;
    return body_;
}

bool TunnelChain::start(const Engine& engine, bool tls, const std::string& relay_address,
                        const std::string& relay_host, const std::string& thread_name) {
    quirn::relay_standin::Options options;
    options.tls = tls;
    options.bind_address = relay_address;
    options.gateway = true;
    options.record_stream_frames = false;
    // The lambda holds its own copy of the shared_ptr, so the StreamWatch lives as long as the
    // relay keeps the callback, even if the chain goes first.
    options.on_frame = [watch = stream_watch](std::size_t, const quirn::proto::Frame& frame) { watch->on_frame(frame); };
    auto relay_started = quirn::relay_standin::RelayStandin::start(options);
    if (!relay_started) {
        std::fprintf(stderr, "relay stand-in: %s\n", relay_started.error().outermost().c_str());
        return false;
    }
    relay = std::move(*relay_started);
    if (tls) {
        // With TLS, the relay's CA is added as an extra trust anchor so the tunnel can accept the
        // gateway's certificate.
        if (auto trusted = quirn::trust_anchors::add_extra_anchor_pem(relay->ca_pem()); !trusted) {
            std::fprintf(stderr, "test authority: %s\n", trusted.error().outermost().c_str());
            return false;
        }
    }

    // Every thread that appears from here until the tunnel is registered is the tunnel's.
    const auto before = quirn::bench::own_threads();
    // The runtime is created after the snapshot so that its io threads and its one blocking thread
    // fall into the tunnel's set.
    rt = std::make_unique<quirn::async::Runtime>(quirn::async::RuntimeOptions{.io_threads = io_threads, .blocking_threads = 1});
    quirn::tunnel::TunnelConfig tc;
    tc.relay_url = relay->http_url(relay_host);
    // Each setting is a subscription to a watch sender held by the chain, so a measure can change
    // it while the tunnel runs by sending on that member.
    tc.read_only = read_only.subscribe();
    tc.auto_accept = auto_accept.subscribe();
    tc.displays = displays.subscribe();
    tc.quality = quality.subscribe();
    tc.run_mode = "user";
    tc.hostname = "bench";
    // Requires a started engine, since telk is dereferenced without a check.
    tc.local_target = std::make_shared<quirn::tunnel::LocalTarget>(engine.telk->port(), engine.telk->password());
    quirn::tunnel::Options opts;
    opts.blocking_pool = &rt->blocking_pool();
    auto body = [](quirn::tunnel::TunnelConfig c, quirn::async::WatchReceiver<quirn::tunnel::ShutdownMode> s,
                   quirn::tunnel::Options o) -> asio::awaitable<void> {
        auto r = co_await quirn::tunnel::run_tunnel_loop(std::move(c), std::move(s), std::nullopt, std::nullopt, o);
        if (!r) std::fprintf(stderr, "tunnel: %s\n", r.error().outermost().c_str());
    };
    // The loop runs until the destructor sends Detach; its errors are only printed, because
    // start() judges success by the relay's gateway URL instead.
    loop = quirn::async::Task::spawn(rt->executor(), body(std::move(tc), shutdown.subscribe(), opts));
    // The gateway URL appears once the tunnel has registered, which also ends the window for the
    // thread diff below. On the 15 s timeout, the destructor still tears down whatever was
    // started.
    if (!relay->wait_until([&] { return relay->gateway_base_url().has_value(); }, std::chrono::seconds(15))) {
        return false;
    }
    std::size_t n = 0;
    for (const pid_t tid : quirn::bench::own_threads()) {
        if (before.count(tid) != 0) continue;
        threads.insert(tid);
        // Named for top -H and perf; the attribution above does not depend on it.
        std::ofstream(std::string("/proc/self/task/") + std::to_string(tid) + "/comm")
            << (!thread_name.empty() ? thread_name : tls ? "tunnel-wss-" : "tunnel-ws-") << ++n;
    }
    return true;
}

TunnelChain::~TunnelChain() {
    // Detach is sent first so the tunnel loop ends; then the relay is destroyed and the runtime
    // stopped.
    shutdown.send(quirn::tunnel::ShutdownMode::Detach);
    relay.reset();
    if (rt) rt->stop();
}

// p_ is a reference, so the Peer must outlive the meter. A peer with neither a tunnel nor ssh
// takes no snapshot, and done() then returns all NaN.
CostMeter::CostMeter(const Peer& p) : p_(p) {
    if (p_.tunnel) {
        ticks_ = quirn::bench::own_thread_ticks();
        throws_ = quirn::bench::throw_counts();
    } else if (p_.ssh) {
        server_ = p_.ssh->server_ticks();
        client_ = p_.ssh->client_ticks();
    }
}

Cost CostMeter::done() const {
    Cost c;
    if (p_.tunnel) {
        // Only ticks of the tunnel's recorded threads count, so the benchmark's own client threads
        // are left out.
        c.cpu_ms = quirn::bench::ticks_to_ms(
            quirn::bench::ticks_between(ticks_, quirn::bench::own_thread_ticks(), p_.tunnel->threads));
        const auto [t0, u0] = sum(throws_);
        const auto [t1, u1] = sum(quirn::bench::throw_counts());
        // Fields of the side that was not measured stay NaN (for example, thrown and raised for an
        // ssh peer), marking them as absent rather than zero.
        c.thrown = static_cast<double>(t1 - t0);
        c.raised = static_cast<double>(u1 - u0);
    } else if (p_.ssh) {
        c.cpu_ms = quirn::bench::ticks_to_ms(p_.ssh->server_ticks() - server_);
        c.ssh_client_ms = quirn::bench::ticks_to_ms(p_.ssh->client_ticks() - client_);
    }
    return c;
}

std::pair<std::uint64_t, std::uint64_t> CostMeter::sum(const std::vector<quirn::bench::ThreadThrows>& counts) const {
    std::uint64_t thrown = 0;
    std::uint64_t raised = 0;
    for (const auto& c : counts) {
        // Threads outside the tunnel's set are skipped, so exceptions thrown by the measuring
        // client do not count; this is only reached when p_.tunnel is set.
        if (p_.tunnel->threads.count(c.tid) == 0) continue;
        thrown += c.thrown;
        raised += c.raised;
    }
    return {thrown, raised};
}

}  // namespace quirn::bench
