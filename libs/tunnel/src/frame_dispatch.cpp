// Frame dispatch: what the client does with each frame the relay sends (control messages, stream heads, request
// bodies, WebSocket messages, stream ends), and reading frames off the relay connection.
#include "tunnel_parts.hpp"

#include "quirn/base/async/timeout.hpp"
#include "quirn/base/text.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/proto/heads.hpp"

#include <boost/asio/post.hpp>

#include <spdlog/spdlog.h>

namespace quirn::tunnel {

namespace asio = boost::asio;
using detail::publish;
using proto::ControlMsg;
using proto::Frame;
using proto::FrameKind;
using state::LogLevel;
using state::SessionSnapshot;

namespace {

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
        if (r->request_id.size() > state::kMaxRelayIdBytes) {
            spdlog::warn("relay session request dropped: id too long bytes={}", r->request_id.size());
            return std::nullopt;
        }
        auto request = state::PendingSessionRequest::from_relay(r->request_id, r->supporter_name, r->supporter_email);
        spdlog::info("incoming supporter access request supporter_name={} request_id={}",
                     text::escape_for_log(request.supporter_name), text::escape_for_log(request.request_id));
        publish(ctx.snapshot, [&request](SessionSnapshot& s) { s.pending_request = std::move(request); });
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
        if (c->message.id.size() > state::kMaxRelayIdBytes) {
            spdlog::warn("relay chat message dropped: id too long bytes={}", c->message.id.size());
            return std::nullopt;
        }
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
        spdlog::warn("relay error message message={}", text::escape_for_log(e->message));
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

// Whether the connection has room for the stream a head opens; a stream over the cap is answered with StreamError
// and opens nothing. A head for an id that is open replaces that stream and needs no room.
bool room_for_stream(DispatchContext& ctx, std::uint32_t stream_id) {
    if (ctx.streams->size() < ctx.max_streams || ctx.streams->get(stream_id)) return true;
    spdlog::warn("tunnel stream refused stream_id={} open_streams={}", stream_id, ctx.max_streams);
    offer_stream_error(ctx, stream_id, "too many open streams (at most " + std::to_string(ctx.max_streams) + ")");
    return false;
}

void open_http_stream(DispatchContext& ctx, const Frame& frame) {
    if (!room_for_stream(ctx, frame.stream_id)) return;
    auto head = frame.decode_json<proto::HttpRequestHead>();
    if (!head) {
        offer_stream_error(ctx, frame.stream_id, "bad http head: " + head.error().outermost());
        return;
    }
    auto target = ctx.config.local_target ? ctx.config.local_target->get() : LocalTarget::Endpoint{};
    spawn_local_http_proxy(ctx.executor, frame.stream_id, std::move(*head), std::move(target), ctx.client, ctx.out,
                           ctx.streams, ctx.stream_timing, ctx.out_budget);
}

void open_ws_stream(DispatchContext& ctx, const Frame& frame) {
    if (!room_for_stream(ctx, frame.stream_id)) return;
    auto head = frame.decode_json<proto::WsOpenHead>();
    if (!head) {
        offer_stream_error(ctx, frame.stream_id, "bad ws open head: " + head.error().outermost());
        return;
    }
    auto target = ctx.config.local_target ? ctx.config.local_target->get() : LocalTarget::Endpoint{};
    spawn_local_ws_proxy(ctx.executor, frame.stream_id, std::move(*head), std::move(target), ctx.out, ctx.streams,
                         ctx.stream_timing, ctx.out_budget);
}

// Puts `value` into a stream's queue, waiting for room at most the stream bound. A stream whose engine side has
// taken nothing for that long ends: its engine side is aborted and the relay gets its StreamError. The item is
// dropped then.
template <class T>
asio::awaitable<void> deliver(DispatchContext& ctx, std::uint32_t stream_id, const async::MpscSender<T>& queue,
                              T value) {
    const auto limit = ctx.stream_timing.queue_wait;
    auto sent = co_await async::with_timeout(queue.send(std::move(value)), limit);
    if (sent) co_return;
    spdlog::warn("tunnel stream stalled stream_id={} waited_ms={}", stream_id, limit.count());
    ctx.streams->abort(stream_id);
    offer_stream_error(ctx, stream_id, "local telk stream stalled for " + std::to_string(limit.count()) + " ms");
}

// A piece of an HTTP request body; waits for room in the stream's queue (bounded).
asio::awaitable<void> forward_body(DispatchContext& ctx, Frame frame) {
    auto sink = find_sink<LocalStreamSink::Http>(ctx, frame.stream_id);
    if (!sink) co_return;
    BodyItem chunk(std::move(frame.payload));
    co_await deliver(ctx, frame.stream_id, sink->body_tx, std::move(chunk));
}

// A text or binary message for an engine WebSocket; waits for room in the stream's queue (bounded). Text that is
// not UTF-8 is dropped; a message over the engine's limit ends its stream.
asio::awaitable<void> forward_ws_message(DispatchContext& ctx, Frame frame, WsMessage::Kind kind) {
    auto sink = find_sink<LocalStreamSink::Ws>(ctx, frame.stream_id);
    if (!sink) co_return;
    if (frame.payload.size() > kMaxEngineWsMessage) {
        spdlog::warn("tunnel websocket message too large stream_id={} bytes={}", frame.stream_id, frame.payload.size());
        ctx.streams->abort(frame.stream_id);
        offer_stream_error(ctx, frame.stream_id,
                           "websocket message too large: " + std::to_string(frame.payload.size()) + " bytes (at most " +
                               std::to_string(kMaxEngineWsMessage) + ")");
        co_return;
    }
    if (kind == WsMessage::Kind::Text && !utf8::is_valid(frame.payload.view())) co_return;
    WsMessage m{kind, std::move(frame.payload), std::nullopt};
    co_await deliver(ctx, frame.stream_id, sink->message_tx, std::move(m));
}

// The supporter closed an engine WebSocket: the entry goes, the close is passed on.
asio::awaitable<void> close_ws_stream(DispatchContext& ctx, const Frame& frame) {
    auto entry = ctx.streams->get(frame.stream_id);
    if (!entry) co_return;
    auto* ws = std::get_if<LocalStreamSink::Ws>(&entry->sink);
    if (!ws) {
        ctx.streams->remove(frame.stream_id);
        co_return;
    }
    std::optional<proto::WsClosePayload> close;
    if (auto p = frame.decode_json<proto::WsClosePayload>()) close = std::move(*p);
    WsMessage m{WsMessage::Kind::Close, Bytes(), std::move(close)};
    auto queue = std::move(ws->message_tx);
    entry.reset();
    co_await deliver(ctx, frame.stream_id, queue, std::move(m));
    ctx.streams->remove(frame.stream_id);
}

std::optional<ConnectionOutcome> handle_control_frame(DispatchContext& ctx, const Frame& frame) {
    auto msg = frame.decode_json<ControlMsg>();
    if (!msg) {
        spdlog::warn("invalid control frame from relay err={}", text::escape_for_log(msg.error().outermost()));
        return std::nullopt;
    }
    return handle_control(ctx, std::move(*msg));
}

}  // namespace

namespace detail {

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

}  // namespace detail

asio::awaitable<Result<std::optional<Frame>>> read_next_frame(websocket::Receiver& rx) {
    auto message = co_await rx.recv();
    co_return detail::to_frame(std::move(message));
}

asio::awaitable<std::optional<ConnectionOutcome>> handle_incoming_frame(DispatchContext& ctx, Frame frame) {
    switch (frame.kind) {
        case FrameKind::Control:
            co_return handle_control_frame(ctx, frame);
        case FrameKind::HttpHead:
            open_http_stream(ctx, frame);
            co_return std::nullopt;
        case FrameKind::WsOpen:
            open_ws_stream(ctx, frame);
            co_return std::nullopt;
        case FrameKind::Data:
            co_await forward_body(ctx, std::move(frame));
            co_return std::nullopt;
        case FrameKind::End:
            ctx.streams->end(frame.stream_id);
            co_return std::nullopt;
        case FrameKind::StreamError:
            // The supporter's side gave the stream up: its forwarder stops as well.
            ctx.streams->abort(frame.stream_id);
            co_return std::nullopt;
        case FrameKind::WsText:
            co_await forward_ws_message(ctx, std::move(frame), WsMessage::Kind::Text);
            co_return std::nullopt;
        case FrameKind::WsBinary:
            co_await forward_ws_message(ctx, std::move(frame), WsMessage::Kind::Binary);
            co_return std::nullopt;
        case FrameKind::WsClose:
            co_await close_ws_stream(ctx, frame);
            co_return std::nullopt;
        case FrameKind::HttpResponse:
        case FrameKind::WsOpened:
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

}  // namespace quirn::tunnel
