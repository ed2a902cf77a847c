#include "quirn/tunnel/tunnel.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/select.hpp"
#include "quirn/base/version.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/proto/heads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <spdlog/spdlog.h>

#include <array>

namespace quirn::tunnel {

namespace asio = boost::asio;
using async::base_executor;
using async::never;
using async::now_ms;
using async::on_blocking_pool;
using proto::ControlMsg;
using proto::Frame;
using proto::FrameKind;
using state::ConnectionPhase;
using state::LogLevel;
using state::SessionSnapshot;
using Publisher = std::optional<async::WatchSender<SessionSnapshot>>;

namespace {

constexpr const char* kLostSummary = "Verbindung zum Support-Server unterbrochen";
constexpr const char* kTerminatedSummary = "Verbindung vom Server beendet";

template <class F>
void publish(Publisher& snapshot, F&& change) {
    if (snapshot) snapshot->send_modify(std::forward<F>(change));
}

void log_entry(const TunnelConfig& config, LogLevel level, std::string summary, std::optional<std::string> detail) {
    if (config.on_log && *config.on_log) (*config.on_log)(level, std::move(summary), std::move(detail));
}

// The result of `op`, or nullopt when a shutdown was asked for first.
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
    co_return std::optional<T>(std::move(value));
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void set_path(boost::urls::url& u, const std::string& path) {
    if (path == "/") {
        // Boost.URL 1.81 writes "/./" for a plain "/" after an authority.
        u.set_encoded_path("");
        u.set_path_absolute(true);
    } else {
        u.set_encoded_path(path);
    }
}

// Frame dispatch ---------------------------------------------------------------------------------

void offer_stream_error(DispatchContext& ctx, std::uint32_t stream_id, std::string text) {
    ctx.out.try_send(Frame{FrameKind::StreamError, stream_id, Bytes::from(std::move(text))});
}

template <class T>
void offer(const std::optional<async::MpscSender<T>>& queue, T value) {
    if (queue) queue->try_send(std::move(value));
}

void run_sas(const SecureAttention& secure_attention, std::shared_ptr<const LogCallback> on_log) {
    auto r = secure_attention ? secure_attention() : Result<void>(Error("secure attention not available"));
    if (r) {
        if (on_log && *on_log) (*on_log)(LogLevel::Info, "Strg+Alt+Entf (SAS) ausgeführt", std::nullopt);
        return;
    }
    const std::string err = r.error().outermost();
    spdlog::warn("SendSAS failed err={}", err);
    if (on_log && *on_log) (*on_log)(LogLevel::Warn, "Strg+Alt+Entf (SAS) fehlgeschlagen", err);
}

std::optional<ConnectionOutcome> handle_control(DispatchContext& ctx, ControlMsg msg) {
    using namespace proto::msg;
    if (auto* m = msg.get_if<ViewerCount>()) {
        spdlog::info("supporter viewer count changed active_viewers={}", m->active);
        publish(ctx.snapshot, [n = m->active](SessionSnapshot& s) {
            s.active_viewers = n;
            if (n > 0) s.pending_request.reset();
        });
    } else if (auto* r = msg.get_if<SessionRequest>()) {
        spdlog::info("incoming supporter access request supporter_name={} request_id={}", r->supporter_name,
                     r->request_id);
        publish(ctx.snapshot, [&r](SessionSnapshot& s) {
            s.pending_request = state::PendingSessionRequest{r->request_id, r->supporter_name, r->supporter_email};
        });
    } else if (auto* d = msg.get_if<SelectDisplay>()) {
        spdlog::info("supporter requested display switch index={}", d->index);
        offer(ctx.config.display_select_tx, static_cast<std::size_t>(d->index));
    } else if (auto* q = msg.get_if<SelectQuality>()) {
        spdlog::info("supporter requested quality switch preset={}", json::snake_case(json::debug(q->preset)));
        offer(ctx.config.quality_select_tx, q->preset);
    } else if (msg.is<RequestElevation>()) {
        spdlog::info("supporter requested Windows administrator elevation");
        publish(ctx.snapshot, [](SessionSnapshot& s) {
            if (!s.elevated) s.elevation_requested = true;
        });
    } else if (msg.is<TriggerUpdate>()) {
        spdlog::info("supporter triggered remote client update");
        offer(ctx.config.update_tx, Signal{});
    } else if (auto* c = msg.get_if<Chat>()) {
        if (ctx.config.on_chat && *ctx.config.on_chat) (*ctx.config.on_chat)(std::move(c->message));
    } else if (msg.is<SendSas>()) {
        if (ctx.read_only.get()) {
            spdlog::warn("ignoring SendSas while session is read-only");
        } else if (ctx.blocking_pool) {
            asio::post(*ctx.blocking_pool, [sas = ctx.config.secure_attention, on_log = ctx.config.on_log] {
                run_sas(sas, on_log);
            });
        } else {
            run_sas(ctx.config.secure_attention, ctx.config.on_log);
        }
    } else if (auto* t = msg.get_if<Terminate>()) {
        return ConnectionOutcome::terminated(std::move(t->reason));
    } else if (auto* e = msg.get_if<proto::msg::Error>()) {
        spdlog::warn("relay error message message={}", e->message);
    }
    // Everything else is the client's own vocabulary and is ignored.
    return std::nullopt;
}

template <class Sink>
std::optional<Sink> find_sink(DispatchContext& ctx, std::uint32_t id) {
    auto entry = ctx.streams->get(id);
    if (!entry) return std::nullopt;
    if (auto* s = std::get_if<Sink>(&entry->sink)) return std::move(*s);
    return std::nullopt;
}

// Connection event loop --------------------------------------------------------------------------

enum Source : std::size_t { kShutdown = 0, kReadOnly, kAutoAccept, kControl, kDisplays, kQuality, kRelay, kSources };

struct Event {
    std::size_t source = kSources;
    bool changed = false;                        // watches: a new value (false: the sender is gone)
    std::optional<ControlMsg> control;           // control queue: a message (none: the queue closed)
    Result<std::optional<Frame>> frame{std::optional<Frame>()};  // relay
};

struct Sources {
    async::WatchReceiver<ShutdownMode>& shutdown;
    async::WatchReceiver<bool> read_only;
    async::WatchReceiver<bool> auto_accept;
    async::WatchReceiver<DisplayState> displays;
    async::WatchReceiver<proto::QualityPreset> quality;
    std::optional<async::MpscReceiver<ControlMsg>>& control;
    websocket::Receiver& relay;
    std::array<bool, kSources> open{true, true, true, true, true, true, true};
};

Result<std::optional<Frame>> to_frame(Result<std::optional<websocket::Message>> m) {
    if (!m) return std::move(m).error();
    if (!*m) return std::optional<Frame>();
    switch ((*m)->kind) {
        case websocket::MessageKind::Binary: {
            auto f = Frame::decode((*m)->data);
            if (!f) return std::move(f).error();
            return std::optional<Frame>(std::move(*f));
        }
        case websocket::MessageKind::Text:
            return Error("unexpected text frame on binary tunnel");
        case websocket::MessageKind::Close:
            break;
    }
    return std::optional<Frame>();
}

Event watch_event(std::size_t source, bool changed) {
    Event e;
    e.source = source;
    e.changed = changed;
    return e;
}

template <class T>
std::optional<Event> poll_watch(async::WatchReceiver<T>& w, bool& open, std::size_t source) {
    if (async::poll_watch(w, open)) return watch_event(source, true);
    return std::nullopt;
}

// A source that is ready right now, without waiting.
std::optional<Event> poll_source(Sources& s, std::size_t i) {
    switch (i) {
        case kShutdown: {
            // Closed is read first: a last request just before the session went is still seen.
            const bool closed = s.shutdown.is_closed();
            if (s.shutdown.has_changed()) {
                (void)s.shutdown.get_and_mark_seen();
                return watch_event(i, true);
            }
            if (closed) return watch_event(i, false);
            return std::nullopt;
        }
        case kReadOnly: return poll_watch(s.read_only, s.open[kReadOnly], i);
        case kAutoAccept: return poll_watch(s.auto_accept, s.open[kAutoAccept], i);
        case kDisplays: return poll_watch(s.displays, s.open[kDisplays], i);
        case kQuality: return poll_watch(s.quality, s.open[kQuality], i);
        case kControl: {
            if (!s.control) return std::nullopt;
            auto m = async::poll_queue(*s.control, s.open[kControl]);
            if (!m) return std::nullopt;
            Event e;
            e.source = i;
            e.control = std::move(m);
            return e;
        }
        case kRelay: {
            auto m = s.relay.try_recv();
            if (!m) return std::nullopt;
            Event e;
            e.source = i;
            e.frame = to_frame(std::move(*m));
            return e;
        }
        default: return std::nullopt;
    }
}

// Waits for one source; takes its value in its last wait, so a wait that is called off has taken nothing.
asio::awaitable<Event> wait_source(Sources& s, std::size_t i) {
    Event e;
    e.source = i;
    switch (i) {
        case kShutdown: e.changed = co_await s.shutdown.changed(); break;
        case kReadOnly: e.changed = co_await async::wait_watch(s.read_only, s.open[kReadOnly]); break;
        case kAutoAccept: e.changed = co_await async::wait_watch(s.auto_accept, s.open[kAutoAccept]); break;
        case kDisplays: e.changed = co_await async::wait_watch(s.displays, s.open[kDisplays]); break;
        case kQuality: e.changed = co_await async::wait_watch(s.quality, s.open[kQuality]); break;
        case kControl:
            if (!s.control) co_await never();
            e.control = co_await async::wait_queue(*s.control, s.open[kControl]);
            break;
        case kRelay: e.frame = co_await read_next_frame(s.relay); break;
        default: co_await never();
    }
    co_return e;
}

// Every event that is ready, polled from a random source on, or else the events of a wait on all.
asio::awaitable<std::vector<Event>> next_events(Sources& s) {
    auto poll = [&s](std::size_t i) { return poll_source(s, i); };
    auto wait = [&s](std::size_t i) { return wait_source(s, i); };
    co_return co_await async::next_events<Event>(kSources, poll, wait);
}

// Builds a control frame and queues it, waiting for room; a frame that cannot be built or queued is dropped.
asio::awaitable<void> queue_control(const async::MpscSender<Frame>& out, const ControlMsg& msg) {
    auto frame = Frame::control(msg);
    if (!frame) co_return;
    co_await out.send(std::move(*frame));
}

asio::awaitable<void> frame_writer(async::MpscReceiver<Frame> rx, websocket::Sender sender) {
    for (;;) {
        auto frame = co_await rx.recv();
        if (!frame) co_return;
        // Header and payload leave as one message without being joined into a copy first.
        auto header = frame->encode_header();
        auto payload = std::move(frame->payload);
        auto sent = co_await sender.send_binary(std::move(header), std::move(payload));
        if (!sent) {
            // A connection that can no longer send is ended: the reader sees the closed transport.
            spdlog::debug("tunnel write failed err={}", sent.error().outermost());
            sender.close_transport();
            co_return;
        }
    }
}

asio::awaitable<void> heartbeat_loop(async::MpscSender<Frame> out, async::WatchReceiver<bool> read_only,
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

}  // namespace

websocket::Limits relay_ws_limits() {
    websocket::Limits l;
    l.max_message_size = 64u << 20;
    l.max_frame_size = 64u << 20;
    l.read_buffer = 128u << 10;
    l.write_buffer = 128u << 10;
    return l;
}

Result<std::pair<std::string, std::string>> derive_relay_urls(std::string_view relay_url) {
    auto parsed = proxy_connect::parse_absolute_url(relay_url);
    if (!parsed) {
        return std::move(parsed).error().context("invalid --relay url: " + proxy_connect::redact_url_text(relay_url));
    }
    const std::string scheme(parsed->scheme());
    std::string ws_scheme;
    std::string http_scheme;
    if (scheme == "ws" || scheme == "http") {
        ws_scheme = "ws";
        http_scheme = "http";
    } else if (scheme == "wss" || scheme == "https") {
        ws_scheme = "wss";
        http_scheme = "https";
    } else {
        return Error("unsupported relay scheme: " + scheme);
    }

    boost::urls::url http = *parsed;
    http.set_scheme(http_scheme);
    std::string path(http.encoded_path());
    while (ends_with(path, "/tunnel")) path.resize(path.size() - 7);
    set_path(http, path.empty() ? "/" : path);

    boost::urls::url ws = *parsed;
    ws.set_scheme(ws_scheme);
    std::string wpath(ws.encoded_path());
    if (!ends_with(wpath, "/tunnel")) {
        while (!wpath.empty() && wpath.back() == '/') wpath.pop_back();
        set_path(ws, wpath + "/tunnel");
    }
    return std::pair<std::string, std::string>(std::string(ws.buffer()), std::string(http.buffer()));
}

std::string join_viewer_url(std::string_view http_base, std::string_view viewer_path) {
    const std::string base = proxy_connect::redact_url_text(http_base);
    auto parsed = boost::urls::parse_uri(base);
    if (!parsed || (!parsed->has_query() && !parsed->has_fragment())) {
        std::string_view b(base);
        while (!b.empty() && b.back() == '/') b.remove_suffix(1);
        return std::string(b) + std::string(viewer_path);
    }
    // The viewer path joins the base's path; the base's query (and fragment) follow it.
    std::string head = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
    std::string_view path = parsed->encoded_path();
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    head += path;
    std::string_view vp = viewer_path;
    std::optional<std::string_view> v_fragment;
    if (const auto hash = vp.find('#'); hash != std::string_view::npos) {
        v_fragment = vp.substr(hash + 1);
        vp = vp.substr(0, hash);
    }
    std::optional<std::string_view> v_query;
    if (const auto q = vp.find('?'); q != std::string_view::npos) {
        v_query = vp.substr(q + 1);
        vp = vp.substr(0, q);
    }
    std::string out = head + std::string(vp);
    std::string query;
    if (v_query) query = std::string(*v_query);
    if (parsed->has_query()) {
        if (v_query) query += "&";
        query += std::string(parsed->encoded_query());
    }
    if (v_query || parsed->has_query()) out += "?" + query;
    if (v_fragment) out += "#" + std::string(*v_fragment);
    else if (parsed->has_fragment()) out += "#" + std::string(parsed->encoded_fragment());
    return out;
}

asio::awaitable<Result<std::optional<Frame>>> read_next_frame(websocket::Receiver& rx) {
    auto message = co_await rx.recv();
    co_return to_frame(std::move(message));
}

asio::awaitable<std::optional<ConnectionOutcome>> handle_incoming_frame(DispatchContext& ctx, Frame frame) {
    switch (frame.kind) {
        case FrameKind::Control: {
            auto msg = frame.decode_json<ControlMsg>();
            if (!msg) {
                spdlog::warn("invalid control frame from relay err={}", msg.error().outermost());
                co_return std::nullopt;
            }
            co_return handle_control(ctx, std::move(*msg));
        }
        case FrameKind::HttpHead: {
            auto head = frame.decode_json<proto::HttpRequestHead>();
            if (!head) {
                offer_stream_error(ctx, frame.stream_id, "bad http head: " + head.error().outermost());
                co_return std::nullopt;
            }
            auto target = ctx.config.local_target ? ctx.config.local_target->get() : LocalTarget::Endpoint{};
            spawn_local_http_proxy(ctx.executor, frame.stream_id, std::move(*head), std::move(target), ctx.client,
                                   ctx.out, ctx.streams);
            co_return std::nullopt;
        }
        case FrameKind::WsOpen: {
            auto head = frame.decode_json<proto::WsOpenHead>();
            if (!head) {
                offer_stream_error(ctx, frame.stream_id, "bad ws open head: " + head.error().outermost());
                co_return std::nullopt;
            }
            auto target = ctx.config.local_target ? ctx.config.local_target->get() : LocalTarget::Endpoint{};
            spawn_local_ws_proxy(ctx.executor, frame.stream_id, std::move(*head), std::move(target), ctx.out,
                                 ctx.streams);
            co_return std::nullopt;
        }
        case FrameKind::Data: {
            auto sink = find_sink<LocalStreamSink::Http>(ctx, frame.stream_id);
            if (sink) {
                BodyItem chunk(std::move(frame.payload));
                co_await sink->body_tx.send(std::move(chunk));
            }
            co_return std::nullopt;
        }
        case FrameKind::End:
            ctx.streams->end(frame.stream_id);
            co_return std::nullopt;
        case FrameKind::StreamError:
            // The supporter's side gave the stream up: its forwarder stops as well.
            ctx.streams->abort(frame.stream_id);
            co_return std::nullopt;
        case FrameKind::WsText: {
            auto sink = find_sink<LocalStreamSink::Ws>(ctx, frame.stream_id);
            if (sink && utf8::is_valid(frame.payload.view())) {
                WsMessage m{WsMessage::Kind::Text, std::move(frame.payload), std::nullopt};
                co_await sink->message_tx.send(std::move(m));
            }
            co_return std::nullopt;
        }
        case FrameKind::WsBinary: {
            auto sink = find_sink<LocalStreamSink::Ws>(ctx, frame.stream_id);
            if (sink) {
                WsMessage m{WsMessage::Kind::Binary, std::move(frame.payload), std::nullopt};
                co_await sink->message_tx.send(std::move(m));
            }
            co_return std::nullopt;
        }
        case FrameKind::WsClose: {
            auto entry = ctx.streams->get(frame.stream_id);
            if (!entry) co_return std::nullopt;
            ctx.streams->remove(frame.stream_id);
            if (auto* ws = std::get_if<LocalStreamSink::Ws>(&entry->sink)) {
                std::optional<proto::WsClosePayload> close;
                if (auto p = frame.decode_json<proto::WsClosePayload>()) close = std::move(*p);
                WsMessage m{WsMessage::Kind::Close, Bytes(), std::move(close)};
                co_await ws->message_tx.send(std::move(m));
            }
            co_return std::nullopt;
        }
        case FrameKind::HttpResponse:
        case FrameKind::WsOpened:
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

asio::awaitable<Result<ConnectionOutcome>> run_single_connection(
    const TunnelConfig& config, const std::string& ws_url, const std::string& http_base,
    std::shared_ptr<EngineHttpClient> client, ReconnectState& reconnect, async::WatchReceiver<ShutdownMode>& shutdown,
    Publisher& snapshot, std::optional<async::MpscReceiver<ControlMsg>>& control_rx, const Options& options) {
    const Timing& timing = options.timing;
    const auto ex = base_executor(co_await asio::this_coro::executor);

    // Opening: bounded by the transport's own limit; a shutdown ends the wait.
    auto open_op = proxy_connect::connect_ws_maybe_via_proxy(ws_url, relay_ws_limits(), timing.open);
    auto opening = co_await unless_shutdown(std::move(open_op), shutdown);
    if (!opening) co_return ConnectionOutcome::shutdown();
    if (!*opening) co_return std::move(*opening).error();
    websocket::Sender sender = std::move((*opening)->connection.sender);
    websocket::Receiver receiver = std::move((*opening)->connection.receiver);
    opening.reset();

    // The connection's own copies of the watches, their current values counted as seen.
    auto read_only = config.read_only;
    auto auto_accept = config.auto_accept;
    auto displays = config.displays;
    auto quality = config.quality;
    const bool ro = read_only.get_and_mark_seen();
    const bool aa = auto_accept.get_and_mark_seen();
    const DisplayState ds = displays.get_and_mark_seen();
    const proto::QualityPreset qp = quality.get_and_mark_seen();

    const HostFactsSource& facts = config.host_facts;
    const auto host =
        co_await on_blocking_pool(options.blocking_pool, [&facts] { return facts ? facts() : HostFacts{}; });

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
    reg.os_version = host.os_version;
    reg.username = host.username;
    reg.run_mode = config.run_mode;
    reg.local_ip = host.local_ip;
    reg.quality_preset = qp;
    auto reg_frame = Frame::control(reg);
    if (!reg_frame) co_return std::move(reg_frame).error();
    auto reg_message = websocket::Message::binary(reg_frame->encode());
    auto sent = co_await sender.send(std::move(reg_message));
    if (!sent) co_return std::move(sent).error().context("failed to send register frame");

    // Registration wait.
    auto wait_op = async::with_timeout(read_next_frame(receiver), timing.registration_timeout);
    auto answer = co_await unless_shutdown(std::move(wait_op), shutdown);
    if (!answer) co_return ConnectionOutcome::shutdown();
    if (!*answer) {
        co_return Error::with_cause("timed out waiting for relay registration", Error("deadline has elapsed"));
    }
    auto& read = **answer;
    if (!read) co_return std::move(read).error();
    if (!*read) co_return Error("relay closed connection before registration");
    const Frame& first = **read;
    if (first.kind != FrameKind::Control || first.stream_id != 0) {
        co_return Error("unexpected handshake response from relay");
    }
    auto reply = first.decode_json<ControlMsg>();
    if (!reply) co_return std::move(reply).error();
    if (auto* e = reply->get_if<proto::msg::Error>()) co_return Error("relay rejected registration: " + e->message);
    auto* registered = reply->get_if<proto::msg::Registered>();
    if (!registered) co_return Error("unexpected control reply: " + reply->fmt());

    reconnect.session_id = registered->session_id;
    reconnect.reconnect_token = registered->reconnect_token;
    const std::string viewer_url = join_viewer_url(http_base, registered->viewer_path);
    publish(snapshot, [&](SessionSnapshot& s) {
        s.phase = ConnectionPhase::Connected;
        s.session_id = registered->session_id;
        s.session_code = registered->session_code;
        s.viewer_url = viewer_url;
        s.active_viewers = 0;
        s.ttl_secs = registered->ttl_secs;
        s.last_error.reset();
    });
    if (registered->reattached) {
        spdlog::info("reconnected to existing support session session_code={}", registered->session_code);
    } else {
        spdlog::info("registered support session session_code={}", registered->session_code);
    }

    auto [out_tx, out_rx] = async::make_mpsc<Frame>(kOutboundQueueCapacity);
    auto streams = std::make_shared<StreamTable>();
    ConnectionTasks tasks;
    tasks.writer = async::Task::spawn(ex, frame_writer(std::move(out_rx), std::move(sender)));
    tasks.heartbeat = async::Task::spawn(ex, heartbeat_loop(out_tx, read_only, displays, quality,
                                                            timing.heartbeat_interval));

    std::optional<ConnectionOutcome> outcome;
    {
        DispatchContext ctx{config, read_only, snapshot, out_tx, streams, client, ex, options.blocking_pool};
        Sources sources{shutdown, read_only, auto_accept, displays, quality, control_rx, receiver, {}};
        sources.open.fill(true);
        while (!outcome) {
            auto events = co_await next_events(sources);
            for (auto& event : events) {
                switch (event.source) {
                    case kShutdown: {
                        // A watch without sender can no longer say anything: the session is gone.
                        const ShutdownMode mode = event.changed ? shutdown.get() : ShutdownMode::Detach;
                        if (mode == ShutdownMode::Detach) {
                            outcome = ConnectionOutcome::shutdown();
                        } else if (mode == ShutdownMode::EndSession) {
                            const ControlMsg m = proto::msg::CloseSession{};
                            co_await queue_control(out_tx, m);
                            asio::steady_timer pause(co_await asio::this_coro::executor, timing.close_session_pause);
                            co_await pause.async_wait(asio::use_awaitable);
                            outcome = ConnectionOutcome::shutdown();
                        }
                        break;
                    }
                    case kReadOnly:
                        if (!event.changed) {
                            sources.open[kReadOnly] = false;
                        } else {
                            const ControlMsg m = proto::msg::UpdateMode{sources.read_only.get()};
                            co_await queue_control(out_tx, m);
                        }
                        break;
                    case kAutoAccept:
                        if (!event.changed) {
                            sources.open[kAutoAccept] = false;
                        } else {
                            const ControlMsg m = proto::msg::UpdateAutoAccept{sources.auto_accept.get()};
                            co_await queue_control(out_tx, m);
                        }
                        break;
                    case kDisplays:
                        if (!event.changed) {
                            sources.open[kDisplays] = false;
                        } else {
                            const DisplayState now = sources.displays.get();
                            const ControlMsg m = proto::msg::UpdateDisplays{now.displays, now.selected};
                            co_await queue_control(out_tx, m);
                        }
                        break;
                    case kQuality:
                        if (!event.changed) {
                            sources.open[kQuality] = false;
                        } else {
                            const ControlMsg m = proto::msg::UpdateQuality{sources.quality.get()};
                            co_await queue_control(out_tx, m);
                        }
                        break;
                    case kControl:
                        if (!event.control) sources.open[kControl] = false;
                        else co_await queue_control(out_tx, *event.control);
                        break;
                    case kRelay:
                        if (!event.frame) {
                            spdlog::warn("tunnel read error err={}", event.frame.error().outermost());
                            outcome = ConnectionOutcome::closed();
                        } else if (!*event.frame) {
                            outcome = ConnectionOutcome::closed();
                        } else {
                            outcome = co_await handle_incoming_frame(ctx, std::move(**event.frame));
                        }
                        break;
                    default:
                        break;
                }
                if (outcome) break;
            }
        }
    }

    // End of the connection.
    tasks.heartbeat.abort();
    streams->clear();
    {
        auto drop = std::move(out_tx);
    }
    tasks.writer_released = true;
    const bool drained = co_await tasks.writer.join(timing.writer_drain);
    if (!drained) {
        spdlog::debug("tunnel writer still draining after connection end");
    }
    co_return *outcome;
}

asio::awaitable<Result<void>> run_tunnel_loop(TunnelConfig config, async::WatchReceiver<ShutdownMode> shutdown,
                                              Publisher snapshot,
                                              std::optional<async::MpscReceiver<ControlMsg>> control_rx,
                                              Options options) {
    websocket::install_crypto_provider();
    auto urls = derive_relay_urls(config.relay_url);
    if (!urls) co_return std::move(urls).error();
    const std::string ws_url = urls->first;
    const std::string http_base = urls->second;
    const std::string shown_url = proxy_connect::redact_url_text(ws_url);
    ReconnectState reconnect;
    auto delay = options.timing.backoff_initial;
    auto client = make_engine_http_client(base_executor(co_await asio::this_coro::executor));

    for (;;) {
        if (shutdown.get() != ShutdownMode::Running || shutdown.is_closed()) co_return ok();
        const ConnectionPhase phase = reconnect.session_id ? ConnectionPhase::Reconnecting : ConnectionPhase::Connecting;
        publish(snapshot, [phase](SessionSnapshot& s) { s.phase = phase; });
        spdlog::info("connecting outbound tunnel to relay relay={}", shown_url);

        auto result = co_await run_single_connection(config, ws_url, http_base, client, reconnect, shutdown, snapshot,
                                                     control_rx, options);
        if (!result) {
            const std::string err = result.error().outermost();
            spdlog::warn("tunnel error; reconnecting err={} retry_secs={}", err,
                         std::chrono::duration_cast<std::chrono::seconds>(delay).count());
            log_entry(config, LogLevel::Warn, kLostSummary, err);
            publish(snapshot, [](SessionSnapshot& s) {
                s.phase = ConnectionPhase::Reconnecting;
                s.last_error = kLostSummary;
            });
        } else {
            switch (result->kind) {
                case ConnectionOutcome::Kind::Closed:
                    delay = options.timing.backoff_initial;
                    spdlog::warn("tunnel connection closed; attempting reconnect");
                    publish(snapshot, [](SessionSnapshot& s) {
                        s.phase = ConnectionPhase::Reconnecting;
                        s.active_viewers = 0;
                    });
                    break;
                case ConnectionOutcome::Kind::Terminated:
                    log_entry(config, LogLevel::Warn, kTerminatedSummary, result->reason);
                    publish(snapshot, [](SessionSnapshot& s) {
                        s.phase = ConnectionPhase::Stopped;
                        s.active_viewers = 0;
                        s.last_error = kTerminatedSummary;
                    });
                    co_return ok();
                case ConnectionOutcome::Kind::Shutdown:
                    publish(snapshot, [](SessionSnapshot& s) {
                        s.phase = ConnectionPhase::Stopped;
                        s.active_viewers = 0;
                    });
                    co_return ok();
            }
        }

        // Back-off: the delay, cut short by any change of the shutdown watch.
        auto woke = co_await async::with_timeout(shutdown.changed(), delay);
        if (woke && (!*woke || shutdown.get() != ShutdownMode::Running)) co_return ok();
        delay = std::min(2 * delay, options.timing.backoff_max);
    }
}

}  // namespace quirn::tunnel
