// One relay connection from opening to its end: opening (through a proxy when one is set), registration, the
// writer and heartbeat tasks, and the teardown. The event loop in between is in connection_loop.cpp.
#include "tunnel_parts.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/text.hpp"
#include "quirn/base/version.hpp"
#include "quirn/tunnel/frame_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

namespace quirn::tunnel::detail {

using async::now_ms;
using state::ConnectionPhase;

namespace {

// Whether the session is asked to end: any mode but Running, or a shutdown watch without sender.
bool stopping(const async::WatchReceiver<ShutdownMode>& stop) {
    return stop.is_closed() || stop.get() != ShutdownMode::Running;
}

// The result of `op`, or nullopt when a shutdown was asked for first or while `op` finished.
//
// Everything the wait needs is built before the co_await: GCC 12 mishandles references and temporaries inside a
// co_await operand of a coroutine template.
template <class T>
asio::awaitable<std::optional<T>> unless_shutdown(asio::awaitable<T> op, async::WatchReceiver<ShutdownMode>& stop) {
    auto ex = co_await asio::this_coro::executor;
    auto watch = async::wait_until_not(stop, ShutdownMode::Running);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, std::move(watch), asio::deferred));
    auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, op_error, value, stop_error] = co_await std::move(wait);
    if (order[0] == 1 && !stop_error) co_return std::nullopt;
    if (op_error) std::rethrow_exception(op_error);
    // The watch's wait marks the change it saw as seen, also when it finished in the same batch behind `op`; the
    // event loop would then never see that stop, so the value decides here.
    if (stopping(stop)) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
}

// The relay's WebSocket; nullopt when a shutdown was asked for first.
asio::awaitable<Result<std::optional<websocket::Connection>>> open_relay(const std::string& ws_url,
                                                                        const Timing& timing,
                                                                        const proxy_connect::NameLookup& name_lookup,
                                                                        async::WatchReceiver<ShutdownMode>& shutdown) {
    // Bounded by the transport's own limit; a shutdown ends the wait.
    auto open_op = proxy_connect::connect_ws_maybe_via_proxy(ws_url, relay_ws_limits(timing), timing.open,
                                                             name_lookup);
    auto opening = co_await unless_shutdown(std::move(open_op), shutdown);
    if (!opening) co_return std::optional<websocket::Connection>();
    if (!*opening) co_return std::move(*opening).error();
    websocket::Connection connection = std::move((*opening)->connection);
    co_return std::optional<websocket::Connection>(std::move(connection));
}

// Gives the link its own copies of the watches, their current values counted as seen, and starts the register
// message with those values; the host facts are added later.
proto::msg::Register start_register(const TunnelConfig& config, const ReconnectState& reconnect, RegisteredLink& link) {
    link.read_only = config.read_only;
    link.auto_accept = config.auto_accept;
    link.displays = config.displays;
    link.quality = config.quality;
    const bool ro = link.read_only.get_and_mark_seen();
    const bool aa = link.auto_accept.get_and_mark_seen();
    const DisplayState ds = link.displays.get_and_mark_seen();
    const proto::QualityPreset qp = link.quality.get_and_mark_seen();

    proto::msg::Register reg;
    reg.reconnect_session_id = reconnect.session_id;
    reg.reconnect_token = reconnect.reconnect_token;
    reg.read_only = ro;
    reg.hostname = config.hostname;
    reg.device_id = config.device_id;
    reg.os = "macos";
    reg.displays = ds.displays;
    reg.selected_display = ds.selected;
    reg.elevated = config.elevated;
    reg.auto_accept = aa;
    reg.client_version = std::string(version::kVersion);
    reg.run_mode = config.run_mode;
    reg.quality_preset = qp;
    return reg;
}

asio::awaitable<Result<void>> send_register(const websocket::Sender& sender, const proto::msg::Register& reg) {
    auto reg_frame = Frame::control(reg);
    if (!reg_frame) co_return std::move(reg_frame).error();
    auto reg_message = websocket::Message::binary(reg_frame->encode());
    auto sent = co_await sender.send(std::move(reg_message));
    if (!sent) co_return std::move(sent).error().context("failed to send register frame");
    co_return ok();
}

// The relay's answer to the register message.
Result<proto::msg::Registered> registration_reply(const Frame& first) {
    if (first.kind != FrameKind::Control || first.stream_id != 0) {
        return Error("unexpected handshake response from relay");
    }
    auto reply = first.decode_json<ControlMsg>();
    if (!reply) return std::move(reply).error();
    if (auto* e = reply->get_if<proto::msg::Error>()) return Error("relay rejected registration: " + e->message);
    auto* registered = reply->get_if<proto::msg::Registered>();
    if (!registered) return Error("unexpected control reply: " + reply->fmt());
    return std::move(*registered);
}

// The registration; nullopt when a shutdown was asked for first.
asio::awaitable<Result<std::optional<proto::msg::Registered>>> await_registration(
    websocket::Receiver& receiver, const Timing& timing, async::WatchReceiver<ShutdownMode>& shutdown) {
    auto wait_op = async::with_timeout(read_next_frame(receiver), timing.registration_timeout);
    auto answer = co_await unless_shutdown(std::move(wait_op), shutdown);
    if (!answer) co_return std::optional<proto::msg::Registered>();
    if (!*answer) {
        co_return Error::with_cause("timed out waiting for relay registration", Error("deadline has elapsed"));
    }
    auto& read = **answer;
    if (!read) co_return std::move(read).error();
    if (!*read) co_return Error("relay closed connection before registration");
    auto registered = registration_reply(**read);
    if (!registered) co_return std::move(registered).error();
    co_return std::optional<proto::msg::Registered>(std::move(*registered));
}

// A stop while the relay has the register message: the relay may hold the session already, so EndSession tells
// it and gives the message a moment to leave, as the event loop does; a message that cannot be sent is skipped.
asio::awaitable<void> close_while_registering(const websocket::Sender& sender,
                                              const async::WatchReceiver<ShutdownMode>& shutdown,
                                              const Timing& timing) {
    if (shutdown.get() != ShutdownMode::EndSession) co_return;
    const ControlMsg close = proto::msg::CloseSession{};
    auto frame = Frame::control(close);
    if (frame) {
        auto message = websocket::Message::binary(frame->encode());
        auto sent = co_await sender.send(std::move(message));
        if (!sent) spdlog::debug("close_session not sent err={}", sent.error().outermost());
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, timing.close_session_pause);
    co_await pause.async_wait(asio::use_awaitable);
}

// Keeps the pair to reattach with and publishes the connected session.
void record_registration(const proto::msg::Registered& registered, const std::string& http_base,
                         ReconnectState& reconnect, Publisher& snapshot) {
    reconnect.session_id = registered.session_id;
    reconnect.reconnect_token = registered.reconnect_token;
    const std::string viewer_url = join_viewer_url(http_base, registered.viewer_path);
    publish(snapshot, [&](SessionSnapshot& s) {
        s.phase = ConnectionPhase::Connected;
        s.session_id = registered.session_id;
        s.session_code = registered.session_code;
        s.viewer_url = viewer_url;
        s.active_viewers = 0;
        s.ttl_secs = registered.ttl_secs;
        s.last_error.reset();
    });
    if (registered.reattached) {
        spdlog::info("reconnected to existing support session session_code={}",
                     text::escape_for_log(registered.session_code));
    } else {
        spdlog::info("registered support session session_code={}", text::escape_for_log(registered.session_code));
    }
}

// Opens the relay connection and registers; nullopt when a shutdown was asked for first.
asio::awaitable<Result<std::optional<RegisteredLink>>> open_and_register(
    const TunnelConfig& config, const std::string& ws_url, const std::string& http_base, ReconnectState& reconnect,
    async::WatchReceiver<ShutdownMode>& shutdown, Publisher& snapshot, const Options& options,
    const Hooks& hooks) {
    auto opened = co_await open_relay(ws_url, options.timing, hooks.name_lookup, shutdown);
    if (!opened) co_return std::move(opened).error();
    if (!*opened) co_return std::optional<RegisteredLink>();
    RegisteredLink link;
    link.sender = std::move((*opened)->sender);
    link.receiver = std::move((*opened)->receiver);

    proto::msg::Register reg = start_register(config, reconnect, link);
    const HostFactsSource& facts = config.host_facts;
    const auto host =
        co_await async::on_blocking_pool(options.blocking_pool, [&facts] { return facts ? facts() : HostFacts{}; });
    reg.os_version = host.os_version;
    reg.username = host.username;
    reg.local_ip = host.local_ip;
    auto sent = co_await send_register(link.sender, reg);
    if (!sent) co_return std::move(sent).error();

    auto registered = co_await await_registration(link.receiver, options.timing, shutdown);
    if (!registered) co_return std::move(registered).error();
    if (!*registered) {
        co_await close_while_registering(link.sender, shutdown, options.timing);
        co_return std::optional<RegisteredLink>();
    }
    record_registration(**registered, http_base, reconnect, snapshot);
    co_return std::optional<RegisteredLink>(std::move(link));
}

asio::awaitable<void> frame_writer(OutboundReceiver rx, websocket::Sender sender) {
    auto written = co_await write_frames(rx, sender);
    if (written) co_return;
    // A connection that can no longer send is ended: the reader sees the closed transport.
    spdlog::debug("tunnel write failed err={}", written.error().outermost());
    sender.close_transport();
}

asio::awaitable<void> heartbeat_loop(OutboundSender out, async::WatchReceiver<bool> read_only,
                                     async::WatchReceiver<DisplayState> displays,
                                     async::WatchReceiver<proto::QualityPreset> quality,
                                     std::chrono::milliseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += interval;  // ticks missed while a send waited follow at once
        const DisplayState ds = displays.get();
        proto::msg::Heartbeat hb;
        hb.ts_ms = now_ms();
        hb.read_only = read_only.get();
        hb.displays = ds.displays;
        hb.selected_display = ds.selected;
        hb.quality_preset = quality.get();
        auto frame = Frame::control(hb);
        if (!frame) continue;
        auto queued = co_await out.send(std::move(*frame));
        if (!queued) co_return;
    }
}

// Aborts the connection's tasks when the connection ends early (it is dropped or fails).
struct ConnectionTasks {
    async::Task heartbeat;
    async::Task writer;
    bool writer_released = false;
    ConnectionTasks() = default;
    ConnectionTasks(const ConnectionTasks&) = delete;
    ConnectionTasks& operator=(const ConnectionTasks&) = delete;
    ~ConnectionTasks() {
        heartbeat.abort();
        if (!writer_released) writer.abort();
    }
};

// The end of a registered connection: the heartbeat and the stream forwarders stop, the writer sends what is
// queued (for a little while).
asio::awaitable<void> end_connection(ConnectionTasks& tasks, StreamTable& streams, OutboundSender out,
                                     std::chrono::milliseconds writer_drain) {
    tasks.heartbeat.abort();
    streams.clear();
    {
        auto drop = std::move(out);
    }
    tasks.writer_released = true;
    const bool drained = co_await tasks.writer.join(writer_drain);
    if (!drained) {
        spdlog::debug("tunnel writer still draining after connection end");
    }
}

}  // namespace

asio::awaitable<Result<ConnectionOutcome>> run_single_connection(
    const TunnelConfig& config, const std::string& ws_url, const std::string& http_base,
    std::shared_ptr<EngineHttpClient> client, ReconnectState& reconnect, async::WatchReceiver<ShutdownMode>& shutdown,
    Publisher& snapshot, std::optional<async::MpscReceiver<ControlMsg>>& control_rx, const Options& options,
    const Hooks& hooks) {
    const Timing& timing = options.timing;
    const auto ex = async::base_executor(co_await asio::this_coro::executor);
    auto registered =
        co_await open_and_register(config, ws_url, http_base, reconnect, shutdown, snapshot, options, hooks);
    if (!registered) co_return std::move(registered).error();
    if (!*registered) co_return ConnectionOutcome::shutdown();
    RegisteredLink link = std::move(**registered);
    // A relay that goes silent (or stops mid-message) is noticed: the read ends with an error, which the loop takes
    // as a lost connection.
    link.receiver.start_keep_alive({timing.relay_ping_after, timing.relay_lost_after});

    auto [out_tx, out_rx] = make_outbound_queue(kOutboundQueueCapacity);
    if (hooks.on_out_queue) hooks.on_out_queue(out_rx.view());
    auto streams = std::make_shared<StreamTable>();
    ConnectionTasks tasks;
    // The writer runs on the relay connection's own strand, so each frame's send starts there at once.
    const auto writer_ex = link.sender.executor();
    tasks.writer = async::Task::spawn(writer_ex, frame_writer(std::move(out_rx), std::move(link.sender)));
    tasks.heartbeat = async::Task::spawn(ex, heartbeat_loop(out_tx, link.read_only, link.displays, link.quality,
                                                            timing.heartbeat_interval));

    std::optional<ConnectionOutcome> outcome;
    {
        // The dispatch's copy of the frame queue goes before the teardown waits for the writer.
        DispatchContext ctx{config, link.read_only, snapshot, out_tx,           streams,
                            client, ex,             options.blocking_pool, timing.streams};
        if (hooks.on_out_budget) hooks.on_out_budget(ctx.out_budget);
        ConnectionLoop loop{ctx, link, shutdown, control_rx, timing};
        outcome = co_await serve_connection(loop);
    }
    co_await end_connection(tasks, *streams, std::move(out_tx), timing.writer_drain);
    co_return *outcome;
}

}  // namespace quirn::tunnel::detail
