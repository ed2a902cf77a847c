// The chains of the tunnel benchmark: the stand-in engine, a relay stand-in with a tunnel registered with it, and
// the columns of the table with what counts as their client side's CPU time and exceptions.
#pragma once

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/engine/telk_proc.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/tunnel/tunnel.hpp"

#include "ssh_forward.hpp"
#include "throw_count.hpp"
#include "tunnel_client.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quirn::bench {

// The stand-in engine, started as the session starts it (password as bearer), on a runtime of its own.
struct Engine {
    quirn::async::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    std::optional<quirn::telk_proc::ManagedTelk> telk;

    bool start();
    ~Engine();
};

// What the client sends on one stream that a measure drives itself through the relay stand-in, which keeps no stream
// frames in the benchmark: the answer's body and how the stream ended.
class StreamWatch {
public:
    // Watches `id` from now on, forgetting what an earlier stream sent.
    void watch(std::uint32_t id);
    void on_frame(const quirn::proto::Frame& frame);
    // Waits until the stream ended (End or StreamError) or `limit` passed; the answer's body, nullopt unless it ended
    // with End.
    std::optional<std::string> wait(std::chrono::milliseconds limit);

private:
    std::atomic<std::uint32_t> id_{0};  // 0: none; read without the lock for every frame
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string body_;
    bool ended_ = false;
    bool failed_ = false;
};

// A relay stand-in with its gateway (plain or TLS towards the client) and a tunnel registered with it.
struct TunnelChain {
    std::unique_ptr<quirn::async::Runtime> rt;
    std::unique_ptr<quirn::relay_standin::RelayStandin> relay;
    quirn::async::WatchSender<bool> read_only{false};
    quirn::async::WatchSender<bool> auto_accept{true};
    quirn::async::WatchSender<quirn::tunnel::DisplayState> displays{quirn::tunnel::DisplayState{}};
    quirn::async::WatchSender<quirn::proto::QualityPreset> quality{quirn::proto::QualityPreset::Sharp};
    quirn::async::WatchSender<quirn::tunnel::ShutdownMode> shutdown{quirn::tunnel::ShutdownMode::Running};
    quirn::async::Task loop;
    std::set<pid_t> threads;  // the tunnel's own threads: the client side
    std::size_t io_threads = 2;  // of the tunnel's runtime
    std::shared_ptr<StreamWatch> stream_watch = std::make_shared<StreamWatch>();

    // The relay listens on `relay_address` and the tunnel dials `relay_host`; the tunnel's threads are named
    // `thread_name` followed by a number.
    bool start(const Engine& engine, bool tls, const std::string& relay_address = "127.0.0.1",
               const std::string& relay_host = "127.0.0.1", const std::string& thread_name = "");
    ~TunnelChain();
};

// One column: where the supporter's requests go, and whose CPU time and exceptions count.
struct Peer {
    std::string label;
    Target target;
    const TunnelChain* tunnel = nullptr;         // the tunnel's threads
    const quirn::bench::SshForward* ssh = nullptr;  // the sshd processes (and the ssh client, reported apart)
};

// CPU time and exceptions of a peer's client side over one measurement.
struct Cost {
    double cpu_ms = NAN;
    double ssh_client_ms = NAN;
    double thrown = NAN;
    double raised = NAN;
};

class CostMeter {
public:
    explicit CostMeter(const Peer& p);
    Cost done() const;

private:
    std::pair<std::uint64_t, std::uint64_t> sum(const std::vector<quirn::bench::ThreadThrows>& counts) const;

    const Peer& p_;
    std::map<pid_t, std::uint64_t> ticks_;
    std::vector<quirn::bench::ThreadThrows> throws_;
    std::uint64_t server_ = 0;
    std::uint64_t client_ = 0;
};

}  // namespace quirn::bench
