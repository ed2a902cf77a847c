// Frame dispatch: what the client does with each frame the relay sends (control messages, stream heads, request
// bodies, WebSocket messages, stream ends), and reading frames off the relay connection.
#include "tunnel_parts.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/text.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/proto/heads.hpp"

#include <boost/asio/post.hpp>

#include <spdlog/spdlog.h>

#include <deque>

namespace quirn::tunnel::detail {

using state::LogLevel;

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
                         ctx.stream_timing, ctx.out_budget, ctx.large_messages);
}

// Rides along with a relay frame's payload while a stream holds it: the stream's and the connection's counts go
// down when the engine side releases the payload.
struct HeldBytes {
    HeldBytes(Bytes b, std::size_t n, std::shared_ptr<QueueBudget> s, std::shared_ptr<QueueBudget> c)
        : bytes(std::move(b)), count(n), stream(std::move(s)), connection(std::move(c)) {}
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes() {
        stream->give_back(count);
        connection->give_back(count);
    }
    Bytes bytes;
    std::size_t count;
    std::shared_ptr<QueueBudget> stream;
    std::shared_ptr<QueueBudget> connection;
};

Bytes& payload_of(BodyItem& item) { return *item; }
Bytes& payload_of(WsMessage& m) { return m.data; }

// Ends a stream whose engine side fell behind: its entry goes (unless the id was opened again), its engine side is
// aborted and the relay gets the StreamError.
void end_lagging_stream(StreamTable& streams, const OutboundSender& out, std::uint32_t id,
                        std::uint64_t generation, std::string text) {
    streams.abort_if_generation(id, generation);
    out.try_send(Frame{FrameKind::StreamError, id, Bytes::from(std::move(text))});
}

std::string stalled_text(std::chrono::milliseconds limit) {
    return "local telk stream stalled for " + std::to_string(limit.count()) + " ms";
}

// Works through what waits in a stream's inlet, in order: each item waits for room in the stream's queue at most
// the stream bound. Past it the stream ends (its waiting items are dropped); a closed queue drops them as well.
template <class T>
asio::awaitable<void> deliver_waiting(std::shared_ptr<typename StreamInlet<T>::State> inlet, std::uint32_t id,
                                      std::uint64_t generation, std::shared_ptr<StreamTable> streams,
                                      OutboundSender out, std::chrono::milliseconds limit) {
    for (;;) {
        std::optional<T> item;
        {
            std::lock_guard lock(inlet->mutex);
            if (inlet->waiting.empty()) {
                inlet->delivering = false;
                co_return;
            }
            item.emplace(std::move(inlet->waiting.front()));
            inlet->waiting.pop_front();
        }
        auto sent = inlet->queue.try_send(std::move(*item));
        bool gone = sent.closed();
        if (sent.full()) {
            auto value = sent.take_value();
            auto sending = inlet->queue.send(std::move(*value));
            auto waited = co_await async::with_timeout(std::move(sending), limit);
            if (!waited) {
                spdlog::warn("tunnel stream stalled stream_id={} waited_ms={}", id, limit.count());
                end_lagging_stream(*streams, out, id, generation, stalled_text(limit));
            }
            gone = !waited || !*waited;
        }
        if (gone) {
            std::deque<T> dropped;  // released after the lock
            std::lock_guard lock(inlet->mutex);
            dropped.swap(inlet->waiting);
            inlet->delivering = false;
            co_return;
        }
    }
}

// Counts a frame of `count` bytes against its stream. A stream over its bytes holds up the connection while its
// engine side keeps taking; once that has taken nothing for the hold-up bound, the stream ends (false).
asio::awaitable<bool> take_stream_bytes(DispatchContext& ctx, std::uint32_t id, std::uint64_t generation,
                                        QueueBudget& held, std::size_t count) {
    if (held.try_take(count)) co_return true;
    const auto limit = ctx.stream_timing.hold_up;
    for (;;) {
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                held.last_give_back());
        if (idle >= limit) break;
        const bool taken = co_await async::with_timeout(held.take(count), limit - idle);
        if (taken) co_return true;
    }
    spdlog::warn("tunnel stream fell behind stream_id={} held_bytes={}", id, held.used());
    end_lagging_stream(*ctx.streams, ctx.out, id, generation, stalled_text(limit));
    co_return false;
}

// Keeps a stream's inbound count where the connection finds it; entries of counts that are gone are pruned.
void register_holder(DispatchContext& ctx, std::uint32_t id, std::uint64_t generation,
                     const std::shared_ptr<QueueBudget>& held) {
    if (ctx.stream_holders.size() >= 2 * ctx.max_streams) {
        std::erase_if(ctx.stream_holders, [](const auto& entry) { return entry.second.second.expired(); });
    }
    ctx.stream_holders[id] = {generation, held};
}

// The connection's bytes ran short: streams that hold bytes and have released none for the hold-up bound end, so
// that engines that take nothing make room for the others (their bytes come back once their engine sides are
// gone). Whether the stream `id` was among them.
bool end_idle_holders(DispatchContext& ctx, std::uint32_t id) {
    const auto limit = ctx.stream_timing.hold_up;
    const auto now = std::chrono::steady_clock::now();
    bool ended_own = false;
    for (auto it = ctx.stream_holders.begin(); it != ctx.stream_holders.end();) {
        auto held = it->second.second.lock();
        if (!held) {
            it = ctx.stream_holders.erase(it);
            continue;
        }
        if (held->used() > 0 && now - held->last_give_back() >= limit) {
            spdlog::warn("tunnel stream fell behind stream_id={} held_bytes={}", it->first, held->used());
            end_lagging_stream(*ctx.streams, ctx.out, it->first, it->second.first, stalled_text(limit));
            ended_own = ended_own || it->first == id;
            it = ctx.stream_holders.erase(it);
            continue;
        }
        ++it;
    }
    return ended_own;
}

// Hands a relay frame's item to its stream: into the stream's queue when nothing waits before it and there is
// room, else behind what waits in the stream's inlet (worked through by its delivery task), so a full queue never
// holds up the connection. Only bytes do: a stream over its bytes (while its engine keeps taking), and the
// connection's streams holding all the connection's bytes (at most the stream bound, then the frame's stream ends).
// Dropped items release their bytes.
template <class T>
asio::awaitable<void> offer(DispatchContext& ctx, std::uint32_t id, std::uint64_t generation,
                            const StreamInlet<T>& inlet, T item) {
    const auto& st = inlet.state();
    if (!st) co_return;  // the stream's input has ended
    if (!st->held) {
        st->held = std::make_shared<QueueBudget>(ctx.stream_inbound_bytes);
        register_holder(ctx, id, generation, st->held);
    }
    auto held = st->held;
    Bytes& payload = payload_of(item);
    const std::size_t count = payload.size() + kInboundItemOverhead;
    const bool counted_for_stream = co_await take_stream_bytes(ctx, id, generation, *held, count);
    if (!counted_for_stream) co_return;
    // Short of connection bytes: streams that take nothing make room first (this one may be among them).
    const bool room = ctx.in_budget->try_take(count);
    if (!room && end_idle_holders(ctx, id)) {
        held->give_back(count);
        co_return;
    }
    if (!room && !ctx.in_budget->try_take(count)) {
        const auto limit = ctx.stream_timing.queue_wait;
        const bool taken = co_await async::with_timeout(ctx.in_budget->take(count), limit);
        if (!taken) {
            held->give_back(count);
            spdlog::warn("tunnel stream stalled stream_id={} waited_ms={}", id, limit.count());
            end_lagging_stream(*ctx.streams, ctx.out, id, generation, stalled_text(limit));
            co_return;
        }
    }
    const std::uint8_t* data = payload.data();
    const std::size_t size = payload.size();
    auto counted = std::make_shared<HeldBytes>(std::move(payload), count, std::move(held), ctx.in_budget);
    payload = Bytes::adopt(std::shared_ptr<const std::uint8_t[]>(std::move(counted), data), size);

    {
        std::lock_guard lock(st->mutex);
        if (!st->delivering) {
            auto sent = st->queue.try_send(std::move(item));
            if (!sent.full()) co_return;  // queued, or the forwarder is gone
            item = std::move(*sent.take_value());
        }
        st->waiting.push_back(std::move(item));
        if (st->delivering) co_return;
        st->delivering = true;
    }
    // Outside the lock: the task may start right here.
    async::spawn_detached(async::base_executor(ctx.executor),
                          deliver_waiting<T>(st, id, generation, ctx.streams, ctx.out, ctx.stream_timing.queue_wait));
}

// A piece of an HTTP request body, for the stream's queue.
asio::awaitable<void> forward_body(DispatchContext& ctx, Frame frame) {
    auto entry = ctx.streams->get(frame.stream_id);
    auto* sink = entry ? std::get_if<LocalStreamSink::Http>(&entry->sink) : nullptr;
    if (!sink) co_return;
    // Named, not a temporary in the co_await: GCC 12 mishandles temporaries of aggregates there.
    BodyItem piece(std::move(frame.payload));
    co_await offer(ctx, frame.stream_id, entry->generation, sink->body_tx, std::move(piece));
}

// A text or binary message for an engine WebSocket, for the stream's queue. Text that is not UTF-8 is dropped; a
// message over the engine's limit ends its stream.
asio::awaitable<void> forward_ws_message(DispatchContext& ctx, Frame frame, WsMessage::Kind kind) {
    auto entry = ctx.streams->get(frame.stream_id);
    auto* sink = entry ? std::get_if<LocalStreamSink::Ws>(&entry->sink) : nullptr;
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
    WsMessage message{kind, std::move(frame.payload), std::nullopt};
    co_await offer(ctx, frame.stream_id, entry->generation, sink->message_tx, std::move(message));
}

// The supporter closed an engine WebSocket: the close goes behind the stream's messages and the entry goes, so the
// queue closes after them.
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
    auto inlet = std::move(ws->message_tx);
    const std::uint64_t generation = entry->generation;
    entry.reset();
    WsMessage message{WsMessage::Kind::Close, Bytes(), std::move(close)};
    co_await offer(ctx, frame.stream_id, generation, inlet, std::move(message));
    ctx.streams->remove_if_generation(frame.stream_id, generation);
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

Result<std::optional<RelayFrame>> to_frame(Result<std::optional<websocket::Message>> m) {
    if (!m) return std::move(m).error();
    if (!*m) return std::optional<RelayFrame>();
    switch ((*m)->kind) {
        case websocket::MessageKind::Binary: {
            auto f = Frame::decode((*m)->data);
            if (!f) return std::move(f).error();
            return std::optional<RelayFrame>(std::move(*f));
        }
        case websocket::MessageKind::Oversized: {
            // The receiver kept the frame header only.
            auto f = Frame::decode((*m)->data);
            if (!f) return std::move(f).error();
            return std::optional<RelayFrame>(OversizedFrame{f->kind, f->stream_id, (*m)->full_size});
        }
        case websocket::MessageKind::Text:
            return Error("unexpected text frame on binary tunnel");
        case websocket::MessageKind::Close:
            break;
    }
    return std::optional<RelayFrame>();
}

std::string relay_message_too_large(std::uint64_t size) {
    return "relay message too large: " + std::to_string(size) + " bytes (at most " + std::to_string(kMaxRelayMessage) +
           ")";
}

void handle_oversized_frame(DispatchContext& ctx, const OversizedFrame& frame) {
    if (frame.kind == FrameKind::Control) {
        spdlog::warn("invalid control frame from relay err={}", relay_message_too_large(frame.size));
        return;
    }
    spdlog::warn("tunnel relay message too large stream_id={} bytes={}", frame.stream_id, frame.size);
    ctx.streams->abort(frame.stream_id);
    offer_stream_error(ctx, frame.stream_id, relay_message_too_large(frame.size));
}

asio::awaitable<Result<std::optional<Frame>>> read_next_frame(websocket::Receiver& rx) {
    auto message = co_await rx.recv();
    auto read = to_frame(std::move(message));
    if (!read) co_return std::move(read).error();
    if (!*read) co_return std::optional<Frame>();
    if (auto* big = std::get_if<OversizedFrame>(&**read)) {
        co_return Error(relay_message_too_large(big->size));
    }
    co_return std::optional<Frame>(std::get<Frame>(std::move(**read)));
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

}  // namespace quirn::tunnel::detail
