// WebSocket streams: one engine WebSocket per stream, messages both ways, close codes mapped both ways.
#include "stream_forward_detail.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/base/text.hpp"
#include "quirn/net/http_client.hpp"
#include "quirn/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace quirn::tunnel::detail {

using tcp = asio::ip::tcp;
using async::base_executor;

namespace {

constexpr auto kCloseGrace = std::chrono::seconds(5);

struct WsShared {
    std::atomic<bool> relay_gone{false};  // the relay ended the stream: nothing more goes to it
    bool opened = false;                  // the engine accepted (set on the stream's strand)
    std::shared_ptr<websocket::LargeMessageGate> large_messages;  // the connection's; absent: none
};

// Slots for large engine messages, over a counted limit.
class SlotGate final : public websocket::LargeMessageGate {
public:
    explicit SlotGate(std::size_t slots) : slots_(std::make_shared<QueueBudget>(slots)) {}
    asio::awaitable<std::shared_ptr<const void>> enter() override {
        class Slot {
        public:
            explicit Slot(std::shared_ptr<QueueBudget> s) : slots_(std::move(s)) {}
            Slot(const Slot&) = delete;
            Slot& operator=(const Slot&) = delete;
            ~Slot() { slots_->give_back(1); }

        private:
            std::shared_ptr<QueueBudget> slots_;
        };
        auto slots = slots_;
        co_await slots->take(1);
        co_return std::make_shared<const Slot>(std::move(slots));
    }

private:
    std::shared_ptr<QueueBudget> slots_;
};

// Says goodbye to an engine WebSocket whose stream was aborted: a close with 1001, at most kCloseGrace, then the
// transport goes.
asio::awaitable<void> going_away(websocket::Sender sender) {
    auto closing = async::with_timeout(sender.send(websocket::Message::close(1001, "")), kCloseGrace);
    auto closed = co_await std::move(closing);
    if (!closed || !*closed) sender.close_transport();
}

// When the stream's task is cut short (the relay aborted the stream) after the engine accepted: the writer stops,
// so what was queued for the engine goes with it, and the engine WebSocket is closed.
struct WsGuard {
    async::Task writer;
    websocket::Sender sender;
    bool finished = false;
    WsGuard() = default;
    WsGuard(const WsGuard&) = delete;
    WsGuard& operator=(const WsGuard&) = delete;
    ~WsGuard() {
        if (finished) return;
        writer.abort();
        if (sender) async::spawn_detached(base_executor(sender.executor()), going_away(sender));
    }
};

websocket::Message to_engine(WsMessage m) {
    switch (m.kind) {
        case WsMessage::Kind::Text: return websocket::Message{websocket::MessageKind::Text, std::move(m.data), {}};
        case WsMessage::Kind::Binary: return websocket::Message::binary(std::move(m.data));
        case WsMessage::Kind::Close: break;
    }
    const auto close = relay_close_to_engine(m.close);
    if (!close) return websocket::Message::close();
    return websocket::Message::close(close->code, close->reason);
}

asio::awaitable<void> ws_writer(websocket::Sender sender, async::MpscReceiver<WsMessage> rx,
                                std::shared_ptr<WsShared> shared) {
    for (;;) {
        auto m = co_await rx.recv();
        if (!m) break;
        const bool is_close = m->kind == WsMessage::Kind::Close;
        auto message = to_engine(std::move(*m));
        auto sent = co_await sender.send(std::move(message));
        if (!sent || is_close) co_return;
    }
    // The relay gave the stream up without a close (End, StreamError, its id opened again, the end of the relay
    // connection): the engine side goes as well.
    shared->relay_gone = true;
    auto going_away = websocket::Message::close(1001, "");
    auto closing = async::with_timeout(sender.send(std::move(going_away)), kCloseGrace);
    auto closed = co_await std::move(closing);
    if (!closed) sender.close_transport();
}

// The subprotocol the engine chose; an error when it chose one that was not offered, or none when one was asked.
Result<std::optional<std::string>> chosen_subprotocol(const websocket::HandshakeResponse& response,
                                                      const std::vector<std::string>& offered) {
    std::optional<std::string> chosen;
    for (const auto& [name, value] : response.headers) {
        if (text::iequals_ascii(name, "sec-websocket-protocol")) {
            chosen = value;
            break;
        }
    }
    if (offered.empty()) {
        if (chosen) return Error("engine chose a subprotocol that was not offered");
        return chosen;
    }
    if (!chosen) return Error("engine accepted no offered subprotocol");
    if (std::find(offered.begin(), offered.end(), *chosen) == offered.end()) {
        return Error("engine chose a subprotocol that was not offered");
    }
    if (!is_safe_header_value(*chosen)) chosen.reset();
    return chosen;
}

struct EngineWs {
    websocket::Connection connection;
    std::optional<std::string> subprotocol;  // the one the engine chose
};

// The engine WebSocket of a stream: the checked request, the connection and the engine's choice of subprotocol.
asio::awaitable<Result<EngineWs>> connect_engine_ws(const proto::WsOpenHead& head,
                                                    const LocalTarget::Endpoint& target,
                                                    std::shared_ptr<websocket::LargeMessageGate> large_messages) {
    auto request = engine_ws_request(head, target);
    if (!request) co_return std::move(request).error();

    const auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(websocket::fresh_strand(ex));
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), target.port);
    auto [cec] = co_await sock.async_connect(endpoint, kTuple);
    if (cec) co_return Error::with_cause("failed to connect local telk websocket", Error(cec.message()));
    http_client::set_socket_options(sock);
    websocket::Limits limits;
    limits.max_message_size = kMaxEngineWsMessage;
    limits.max_frame_size = kMaxEngineWsMessage;
    limits.large_messages = std::move(large_messages);
    auto connecting = websocket::connect(std::move(sock), std::nullopt, std::move(*request), limits);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::move(connected).error().context("failed to connect local telk websocket");
    auto sub = chosen_subprotocol(connected->response, head.subprotocols);
    if (!sub) co_return std::move(sub).error().context("failed to connect local telk websocket");
    EngineWs engine;
    engine.connection = std::move(connected->connection);
    engine.subprotocol = std::move(*sub);
    co_return engine;
}

// What one receive from the engine gives the relay, and whether the stream ends with it.
struct ToRelay {
    std::optional<Frame> frame;
    bool last = false;
};

ToRelay to_relay(std::uint32_t stream_id, Result<std::optional<websocket::Message>> received) {
    if (!received) return {text_frame(FrameKind::StreamError, stream_id, received.error().outermost()), true};
    if (!*received) {
        // A stream that ends without a close would leave the supporter's socket waiting.
        return {text_frame(FrameKind::StreamError, stream_id, "local telk websocket ended without close"), true};
    }
    auto& msg = **received;
    switch (msg.kind) {
        case websocket::MessageKind::Text: return {Frame{FrameKind::WsText, stream_id, std::move(msg.data)}, false};
        case websocket::MessageKind::Binary:
            return {Frame{FrameKind::WsBinary, stream_id, std::move(msg.data)}, false};
        case websocket::MessageKind::Close: break;
        case websocket::MessageKind::Oversized:  // not with the engine's limits, which fail the read instead
            return {text_frame(FrameKind::StreamError, stream_id,
                               "websocket message too large: " + std::to_string(msg.full_size) + " bytes (at most " +
                                   std::to_string(kMaxEngineWsMessage) + ")"),
                    true};
    }
    std::optional<CloseFrame> close;
    if (msg.close_code) close = CloseFrame{*msg.close_code, std::string(msg.data.view())};
    return {Frame{FrameKind::WsClose, stream_id, engine_close_payload(close)}, true};
}

}  // namespace

namespace {

asio::awaitable<Result<void>> forward_ws(std::uint32_t stream_id, proto::WsOpenHead head,
                                         LocalTarget::Endpoint target, async::MpscReceiver<WsMessage> rx,
                                         StreamOut& out, std::shared_ptr<WsShared> shared) {
    auto connected = co_await connect_engine_ws(head, target, shared->large_messages);
    if (!connected) co_return std::move(connected).error();
    shared->opened = true;
    WsGuard guard;
    guard.sender = connected->connection.sender;

    const proto::WsOpenedHead opened{connected->subprotocol};
    auto opened_frame = Frame::json(FrameKind::WsOpened, stream_id, opened);
    if (!opened_frame) co_return std::move(opened_frame).error();
    auto opened_sent = co_await out.send(std::move(*opened_frame));
    if (!opened_sent) co_return Error::with_cause("tunnel closed before WsOpened", opened_sent.error());

    const auto ex = co_await asio::this_coro::executor;
    websocket::Receiver engine = std::move(connected->connection.receiver);
    // The writer gets a strand of its own: the two directions run side by side.
    auto writer = async::Task::spawn(base_executor(ex), ws_writer(std::move(connected->connection.sender),
                                                                  std::move(rx), shared));
    guard.writer = writer;
    for (;;) {
        auto received = co_await engine.recv();
        auto next = to_relay(stream_id, std::move(received));
        bool stop = next.last;
        if (next.frame && !shared->relay_gone) {
            auto sent = co_await out.send(std::move(*next.frame));
            if (!sent) stop = true;
        }
        if (stop) break;
    }
    guard.finished = true;
    writer.abort();
    co_return ok();
}

}  // namespace

asio::awaitable<Result<void>> forward_local_ws(std::uint32_t stream_id, proto::WsOpenHead head,
                                               LocalTarget::Endpoint target, async::MpscReceiver<WsMessage> rx,
                                               OutboundSender out) {
    StreamOut stream_out(std::move(out));
    co_return co_await forward_ws(stream_id, std::move(head), std::move(target), std::move(rx), stream_out,
                                  std::make_shared<WsShared>());
}

namespace {

// Ends only when the relay gave the stream up.
asio::awaitable<void> ws_aborted(async::WatchReceiver<bool> rx) {
    co_await async::wait_until_not(rx, false);
    if (rx.get()) co_return;
    // The entry went without an abort (End, WsClose): the writer closes the engine side.
    co_await async::never();
}

// Ends only when the engine has not accepted within `limit`.
asio::awaitable<void> open_overdue(std::shared_ptr<WsShared> shared, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto [ec] = co_await timer.async_wait(kTuple);
    (void)ec;
    if (shared->opened) co_await async::never();
}

asio::awaitable<void> run_ws_stream(std::uint32_t stream_id, proto::WsOpenHead head, LocalTarget::Endpoint target,
                                    async::MpscReceiver<WsMessage> rx, OutboundSender queue,
                                    std::shared_ptr<StreamTable> streams, std::uint64_t generation,
                                    async::WatchReceiver<bool> abort_rx, StreamTiming timing,
                                    std::shared_ptr<QueueBudget> budget,
                                    std::shared_ptr<websocket::LargeMessageGate> large_messages) {
    // All run on this task's strand; the loser of the race is called off (a connect, a handshake, the stream).
    auto shared = std::make_shared<WsShared>();
    shared->large_messages = std::move(large_messages);
    StreamOut out(std::move(queue), std::move(budget));
    auto result = co_await race_stream(
        forward_ws(stream_id, std::move(head), std::move(target), std::move(rx), out, shared),
        ws_aborted(std::move(abort_rx)), open_overdue(shared, timing.ws_open),
        "local telk websocket not opened within " + std::to_string(timing.ws_open.count()) + " ms");
    co_await finish_stream("ws", stream_id, std::move(result), *streams, generation, out);
}

}  // namespace

void spawn_local_ws_proxy(const asio::any_io_executor& ex, std::uint32_t stream_id, proto::WsOpenHead head,
                          LocalTarget::Endpoint target, OutboundSender out,
                          std::shared_ptr<StreamTable> streams, StreamTiming timing,
                          std::shared_ptr<QueueBudget> budget,
                          std::shared_ptr<websocket::LargeMessageGate> large_messages) {
    auto [tx, rx] = async::make_mpsc<WsMessage>(kWsMessageQueueCapacity);
    auto abort = std::make_shared<StreamAbort>();
    auto abort_rx = abort->subscribe();
    const std::uint64_t generation = streams->insert(stream_id, LocalStreamSink::Ws{std::move(tx), abort});
    async::spawn_detached(base_executor(ex), run_ws_stream(stream_id, std::move(head), std::move(target),
                                                           std::move(rx), std::move(out), std::move(streams),
                                                           generation, std::move(abort_rx), timing,
                                                           std::move(budget), std::move(large_messages)));
}

std::shared_ptr<websocket::LargeMessageGate> make_large_message_gate(std::size_t slots) {
    return std::make_shared<SlotGate>(slots);
}

}  // namespace quirn::tunnel::detail
