// A tunnel loop run against the stand-in relay without a session: the watches, queues and callbacks that the
// session controller would hand it, and recorders for what it publishes and logs.
#pragma once

#include "quirn/base/async/task.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/tunnel/detail/frame_dispatch.hpp"
#include "quirn/tunnel/detail/hooks.hpp"
#include "quirn/tunnel/tunnel.hpp"

#include "quirn/testing/net.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace quirn::state {

// Phases by name in test messages.
inline void PrintTo(ConnectionPhase phase, std::ostream* os) { *os << json::debug(phase); }

}  // namespace quirn::state

namespace quirn::tunnel::test {

using namespace std::chrono_literals;
using namespace quirn::tunnel::detail;  // the tests reach into the library's parts on purpose
using state::ConnectionPhase;
using state::LogLevel;
using state::SessionSnapshot;

struct LogCall {
    LogLevel level = LogLevel::Info;
    std::string summary;
    std::optional<std::string> detail;
};

inline proto::DisplayInfo display(std::uint32_t id, std::uint64_t index, bool primary) {
    proto::DisplayInfo d;
    d.id = id;
    d.index = index;
    d.name = "Display " + std::to_string(index + 1);
    d.width = 1920;
    d.height = 1080;
    d.is_primary = primary;
    return d;
}

// How long a test waits for something that must happen. A passing test never waits it out, so it is long enough for
// a loaded machine running the sanitizers.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// Waits up to `timeout` for `done` to hold.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = kPatience) {
    return quirn::test::eventually(std::move(done), timeout);
}

// Short cycles so a test sees many heartbeats and attempts in little time. The limits the client puts on the relay
// and the network (registration, opening, the writer's drain) stay generous: a slow answer on a loaded machine must
// not turn into a failed attempt. A test of such a limit sets its own.
inline Timing fast_timing() {
    Timing t;
    t.registration_timeout = kPatience;
    t.heartbeat_interval = 150ms;
    t.close_session_pause = 150ms;
    t.writer_drain = 10s;
    t.backoff_initial = 30ms;
    t.backoff_max = 240ms;
    return t;
}

class Harness {
public:
    explicit Harness(Timing timing = fast_timing()) : timing_(timing) {
        auto [ctx, crx] = async::make_mpsc<proto::ControlMsg>(32);
        control_tx = std::move(ctx);
        control_rx_ = std::move(crx);
        auto [dtx, drx] = async::make_mpsc<std::size_t>(8);
        display_select_tx_ = std::move(dtx);
        display_select_rx = std::move(drx);
        auto [qtx, qrx] = async::make_mpsc<proto::QualityPreset>(8);
        quality_select_tx_ = std::move(qtx);
        quality_select_rx = std::move(qrx);
        auto [utx, urx] = async::make_mpsc<Signal>(4);
        update_tx_ = std::move(utx);
        update_rx = std::move(urx);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ~Harness() {
        shutdown_tx.send(ShutdownMode::Detach);
        if (started_) wait_end(kPatience);
        rt.stop();
    }

    TunnelConfig config(const std::string& relay_url) {
        TunnelConfig c;
        c.relay_url = relay_url;
        c.read_only = read_only_tx.subscribe();
        c.auto_accept = auto_accept_tx.subscribe();
        c.displays = displays_tx.subscribe();
        c.display_select_tx = display_select_tx_;
        c.quality = quality_tx.subscribe();
        c.quality_select_tx = quality_select_tx_;
        c.update_tx = update_tx_;
        c.on_log = std::make_shared<const LogCallback>(
            [this](LogLevel level, std::string summary, std::optional<std::string> detail) {
                std::lock_guard lock(mutex_);
                logs_.push_back({level, std::move(summary), std::move(detail)});
            });
        c.on_chat = std::make_shared<const ChatCallback>([this](proto::ChatMessage m) {
            std::lock_guard lock(mutex_);
            chats_.push_back(std::move(m));
        });
        c.hostname = "test-host";
        c.device_id = "device-1";
        c.run_mode = "user";
        c.local_target = std::make_shared<LocalTarget>(7001, std::string("pw"));
        c.elevated = elevated;
        c.host_facts = [] { return HostFacts{"macOS 14.5", "tester", "192.0.2.7"}; };
        c.secure_attention = [] { return Result<void>(Error("Strg+Alt+Entf ist hier nicht möglich.")); };
        return c;
    }

    // Starts the loop; the control queue goes with it unless `with_control_queue` is false.
    void start(const std::string& relay_url, bool with_control_queue = true) {
        start_with(config(relay_url), with_control_queue);
    }

    // Starts the loop against `relay_url` with its streams going to the engine on `engine_port`, and waits for the
    // registration; whether it came.
    bool connect_with_engine(const std::string& relay_url, std::uint16_t engine_port, const std::string& password) {
        auto c = config(relay_url);
        c.local_target = std::make_shared<LocalTarget>(engine_port, password);
        start_with(std::move(c));
        return wait_phase(ConnectionPhase::Connected);
    }

    void start_with(TunnelConfig c, bool with_control_queue = true) {
        started_ = true;
        auto recorder = snapshot_tx.subscribe();
        async::spawn_detached(rt.executor(), record(std::move(recorder)));
        std::optional<async::MpscReceiver<proto::ControlMsg>> crx;
        if (with_control_queue) crx = std::move(control_rx_);
        Options options;
        options.timing = timing_;
        options.blocking_pool = &rt.blocking_pool();
        Hooks hooks{name_lookup, on_out_budget, on_out_queue};
        loop_ = async::Task::spawn(rt.executor(), run(std::move(c), shutdown_tx.subscribe(), snapshot_tx,
                                                      std::move(crx), options, std::move(hooks)));
    }

    // The loop's result, once it ended within `timeout`.
    std::optional<Result<void>> wait_end(std::chrono::milliseconds timeout) {
        if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return done_.get();
    }
    bool ended() const { return done_.wait_for(0s) == std::future_status::ready; }

    SessionSnapshot snapshot() const { return snapshot_tx.get(); }
    bool wait_phase(ConnectionPhase phase, std::chrono::milliseconds timeout = kPatience) const {
        return eventually([&] { return snapshot().phase == phase; }, timeout);
    }
    std::vector<ConnectionPhase> phases() const {
        std::lock_guard lock(mutex_);
        return phases_;
    }
    std::vector<LogCall> logs() const {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    std::vector<proto::ChatMessage> chats() const {
        std::lock_guard lock(mutex_);
        return chats_;
    }

    async::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    async::WatchSender<bool> read_only_tx{false};
    async::WatchSender<bool> auto_accept_tx{false};
    async::WatchSender<DisplayState> displays_tx{DisplayState{{display(1, 0, true)}, 0}};
    async::WatchSender<proto::QualityPreset> quality_tx{proto::QualityPreset::Sharp};
    async::WatchSender<ShutdownMode> shutdown_tx{ShutdownMode::Running};
    async::WatchSender<SessionSnapshot> snapshot_tx{SessionSnapshot{}};
    std::optional<async::MpscSender<proto::ControlMsg>> control_tx;
    async::MpscReceiver<std::size_t> display_select_rx;
    async::MpscReceiver<proto::QualityPreset> quality_select_rx;
    async::MpscReceiver<Signal> update_rx;
    bool elevated = false;
    proxy_connect::NameLookup name_lookup;  // absent: the system resolver
    std::function<void(std::shared_ptr<const QueueBudget>)> on_out_budget;  // each connection's byte budget
    std::function<void(std::shared_ptr<const OutboundReceiver>)> on_out_queue;  // each connection's outbound queue

private:
    boost::asio::awaitable<void> run(TunnelConfig c, async::WatchReceiver<ShutdownMode> shutdown,
                                     async::WatchSender<SessionSnapshot> snapshot,
                                     std::optional<async::MpscReceiver<proto::ControlMsg>> crx, Options options,
                                     Hooks hooks) {
        auto r = co_await run_tunnel_loop_with_hooks(std::move(c), std::move(shutdown), std::move(snapshot),
                                                     std::move(crx), options, std::move(hooks));
        result_.set_value(std::move(r));
    }

    boost::asio::awaitable<void> record(async::WatchReceiver<SessionSnapshot> rx) {
        for (;;) {
            const bool alive = co_await rx.changed();  // never inside a condition: GCC 12 miscompiles that
            if (!alive) break;
            const auto phase = rx.get().phase;
            std::lock_guard lock(mutex_);
            if (phases_.empty() || phases_.back() != phase) phases_.push_back(phase);
        }
    }

    Timing timing_;
    bool started_ = false;
    std::promise<Result<void>> result_;
    std::shared_future<Result<void>> done_ = result_.get_future().share();
    async::Task loop_;
    std::optional<async::MpscReceiver<proto::ControlMsg>> control_rx_;
    std::optional<async::MpscSender<std::size_t>> display_select_tx_;
    std::optional<async::MpscSender<proto::QualityPreset>> quality_select_tx_;
    std::optional<async::MpscSender<Signal>> update_tx_;
    mutable std::mutex mutex_;
    std::vector<ConnectionPhase> phases_;
    std::vector<LogCall> logs_;
    std::vector<proto::ChatMessage> chats_;
};

// Control messages of one type received by the stand-in.
template <class T>
std::vector<T> controls_of(const relay_standin::RelayStandin& relay) {
    std::vector<T> out;
    for (const auto& m : relay.controls()) {
        if (auto* v = m.get_if<T>()) out.push_back(*v);
    }
    return out;
}

// The control messages the client sent, without heartbeats and registrations.
inline std::vector<std::string> session_messages(const relay_standin::RelayStandin& relay) {
    std::vector<std::string> out;
    for (const auto& m : relay.controls()) {
        if (m.is<proto::msg::Heartbeat>() || m.is<proto::msg::Register>()) continue;
        out.push_back(json::write(m));
    }
    return out;
}

}  // namespace quirn::tunnel::test
