// The one translation unit of this library with Beast's WebSocket and TLS streams: keep it that way, it is slow to
// compile.
#include "quirn/net/websocket.hpp"

#include "message_buffer.hpp"
#include "tls_client.hpp"
#include "unsent_limit.hpp"
#include "websocket_halves.hpp"

#include "quirn/base/async/async_mutex.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/mpsc.hpp"
#include "quirn/net/detail/keep_alive.hpp"
#include "quirn/net/detail/message_pace.hpp"
#include "quirn/net/detail/send_queue.hpp"
#include "quirn/net/detail/websocket_stream.hpp"
#include "quirn/net/trust_anchors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>

namespace quirn::websocket {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
// Messages the reader may hold before it stops reading.
constexpr std::size_t kReadAhead = 2;
// Largest socket read of a message.
constexpr std::size_t kReadPiece = 256u << 10;

using detail::ImplBase;
using detail::Item;
using PaceWait = detail::MessagePaceClock::Wait;

// Cuts a close reason to what fits into a close frame, at a character boundary.
std::string fit_close_reason(std::string_view reason) {
    constexpr std::size_t kMax = 123;
    if (reason.size() <= kMax) return std::string(reason);
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    return std::string(reason.substr(0, end));
}

bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

template <class Stream>
class Impl final : public ImplBase, public std::enable_shared_from_this<Impl<Stream>> {
public:
    Impl(ws::stream<Stream>&& stream, std::shared_ptr<ssl::context> ctx, const Limits& limits)
        : ctx_(std::move(ctx)), limits_(limits), ws_(std::move(stream)) {
        // Pings, pongs and close frames are taken inside a read; they count as data for the keep-alive. The read
        // answers a ping before it reads on, and while a message of ours is being written the answer waits for the
        // frame under way (apply_limits): until then the reader waits on us. Any frame after such a ping shows that
        // its answer was written.
        ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
            const auto now = Clock::now();
            peer_data(now);
            end_write_wait(now);
            if (kind == ws::frame_type::close) peer_closed_ = true;
            if (kind == ws::frame_type::ping && writing_message_) {
                held_by_write_ = true;
                pace_.begin_wait(now, PaceWait::Write);
                sync_pace_timer();
            }
        });
    }

    asio::any_io_executor executor() override { return ws_.get_executor(); }

    // Whether a coroutine on `caller` runs its handlers on the connection's strand: the strand itself, or a task's
    // strand over it (a writer task spawned on Sender::executor()). Asked of the caller's executor, not of the thread:
    // a handler of another strand may run inline inside one of the connection's and would seem to be on it.
    bool serialised_with_stream(const asio::any_io_executor& caller) {
        const asio::any_io_executor stream = ws_.get_executor();
        if (caller == stream) return true;
        if (const auto* strand = caller.target<asio::strand<asio::any_io_executor>>()) {
            return strand->get_inner_executor() == stream;
        }
        return false;
    }

    void start_reader(async::MpscSender<Item> tx) {
        asio::co_spawn(executor(), read_loop(this->shared_from_this(), std::move(tx)), asio::detached);
    }

    asio::awaitable<Result<void>> send(Message m) override {
        co_return co_await on_stream_executor(do_send(this->shared_from_this(), std::move(m)));
    }

    asio::awaitable<Result<void>> send_binary(Bytes head, Bytes body) override {
        co_return co_await on_stream_executor(
            do_send_binary(this->shared_from_this(), std::move(head), std::move(body)));
    }

    // Runs a write on the stream's executor. The caller's cancellation does not travel into the spawned coroutine:
    // asio would forward it through a handler of the wait that may already be gone when the forwarded signal runs.
    // It closes the transport instead, which ends the write at once.
    // A caller whose handlers run on the connection's strand (a writer task spawned there) runs the write itself; its
    // cancellation reaches the write where the write waits (for the socket, or for its turn between two frames), and
    // a message write that ends so ends the connection (end_message_write). One that comes between two steps of the
    // write reaches nothing: the write goes on to the end of its message.
    asio::awaitable<Result<void>> on_stream_executor(asio::awaitable<Result<void>> op) {
        const asio::any_io_executor caller = co_await asio::this_coro::executor;
        if (serialised_with_stream(caller)) co_return co_await std::move(op);
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        asio::cancellation_slot slot = state.slot();
        if (slot.is_connected()) {
            std::weak_ptr<Impl> weak = this->shared_from_this();
            slot.assign([weak](asio::cancellation_type) {
                if (auto self = weak.lock()) self->close_transport(true);
            });
        }
        auto r = co_await asio::co_spawn(executor(), std::move(op),
                                         asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        if (slot.is_connected()) slot.clear();
        co_return r;
    }

    void start_keep_alive(KeepAlive k) override {
        asio::dispatch(executor(), [self = this->shared_from_this(), k] {
            if (self->reader_done_) return;
            if (self->keep_alive_) {
                self->keep_alive_->set_limits(k);
                self->keep_alive_timer_.cancel();
                return;
            }
            self->keep_alive_.emplace(k, Clock::now());  // silence counts from here
            asio::co_spawn(self->executor(), keep_alive_loop(self), asio::detached);
        });
    }

    void limit_unsent(std::size_t bytes) override {
        asio::dispatch(executor(), [self = this->shared_from_this(), bytes] {
            auto& sock = beast::get_lowest_layer(self->ws_);
            if (sock.is_open()) detail::set_unsent_limit(sock.native_handle(), bytes);
        });
    }

    void close_transport(bool reset) override {
        asio::dispatch(executor(), [self = this->shared_from_this(), reset] {
            auto& sock = beast::get_lowest_layer(self->ws_);
            error_code ignored;
            if (reset) sock.set_option(asio::socket_base::linger(true, 0), ignored);
            sock.close(ignored);
            self->end_gate_wait();
        });
    }

private:
    static asio::awaitable<Result<void>> do_send(std::shared_ptr<Impl> self, Message m) {
        auto guard = co_await self->write_lock_.lock();
        auto& w = self->ws_;
        error_code ec;
        switch (m.kind) {
            case MessageKind::Text:
            case MessageKind::Binary: {
                w.text(m.kind == MessageKind::Text);
                self->begin_message_write();
                std::tie(ec, std::ignore) =
                    co_await w.async_write(asio::buffer(m.data.data(), m.data.size()), kTuple);
                self->end_message_write(ec);
                break;
            }
            case MessageKind::Close: {
                ws::close_reason reason;
                if (m.close_code) {
                    reason.code = *m.close_code;
                    reason.reason = fit_close_reason(m.data.view());
                }
                // A close under way already (also one the reader started for a message it will not read).
                if (self->closing_) co_return Error("websocket closed");
                // A read that is running ends with operation_aborted: the close takes the peer's answer itself and
                // the reader reports it once the close is done.
                self->closing_ = true;
                std::tie(ec) = co_await w.async_close(reason, kTuple);
                self->end_gate_wait();  // the transport is gone after the close
                self->close_result_ = ec;
                self->close_done_ = true;
                self->close_timer_.cancel();
                break;
            }
            case MessageKind::Oversized:
                co_return Error("an oversized message cannot be sent");
        }
        if (ec) co_return Error(ec.message());
        co_return ok();
    }

    static asio::awaitable<Result<void>> do_send_binary(std::shared_ptr<Impl> self, Bytes head, Bytes body) {
        auto guard = co_await self->write_lock_.lock();
        auto& w = self->ws_;
        w.text(false);
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                      asio::buffer(body.data(), body.size())};
        self->begin_message_write();
        auto [ec, n] = co_await w.async_write(parts, kTuple);
        self->end_message_write(ec);
        if (ec) co_return Error(ec.message());
        co_return ok();
    }

    // One message as read: its bytes are in the reader's buffer, or (over the limit) only its first ones in `head`.
    struct MessageRead {
        error_code ec;
        std::uint64_t size = 0;            // the message's bytes read
        std::optional<Bytes> head;         // an oversized message's first bytes
        std::shared_ptr<const void> slot;  // a large message's place at the gate
        bool at_gate = false;
    };

    // What ends the reader after a message that did not arrive whole: what it reports last, if anything.
    struct ReadingEnds {
        bool ends = false;
        std::optional<Item> last;
    };

    static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self, async::MpscSender<Item> tx) {
        auto& w = self->ws_;
        // With Oversize::Report the reader checks the size itself (Beast's limit would fail the connection): a
        // message is read up to one byte over the limit; past it a binary message keeps only its first bytes and
        // the rest is read and dropped piece by piece.
        const bool report = self->limits_.oversize == Oversize::Report;
        const std::uint64_t most =
            std::min<std::uint64_t>(self->limits_.max_message_size, std::numeric_limits<std::uint64_t>::max() - 1);
        MessageBuffer buffer;
        if (report) buffer.limit_growth(static_cast<std::size_t>(most + 1));
        for (;;) {
            buffer.clear();
            MessageRead r = co_await read_message(self, buffer, report, most);
            self->pace_.end_message();
            ReadingEnds end = co_await reading_ends(self, r.ec);
            if (end.ends) {
                if (end.last) co_await tx.send(std::move(*end.last));
                break;
            }
            Message m;
            if (r.head) {
                m.kind = MessageKind::Oversized;
                m.data = std::move(*r.head);
                m.full_size = r.size;
            } else {
                m.kind = w.got_text() ? MessageKind::Text : MessageKind::Binary;
                m.data = buffer.take();
                if (r.at_gate) m.data = holding(std::move(m.data), std::move(r.slot));
            }
            Item item(std::optional<Message>(std::move(m)));
            // The keep-alive's clock stands while the receiving side has not taken what was read ahead.
            self->waiting_for_receiver_ = true;
            auto sent = co_await tx.send(std::move(item));
            self->waiting_for_receiver_ = false;
            if (self->keep_alive_) self->keep_alive_->resumed(Clock::now());
            if (self->keep_alive_parked_) {
                self->keep_alive_parked_ = false;
                self->keep_alive_timer_.cancel();
            }
            if (!sent) break;  // the receiving half is gone
        }
        self->reader_done_ = true;
        self->keep_alive_timer_.cancel();
        self->pace_timer_.cancel();
    }

    // Reads one message, in large pieces (a whole-message read would take it 1536 bytes per socket read). Every
    // piece is the peer's data and moves the message's pace; a large message waits for its place at the gate.
    static asio::awaitable<MessageRead> read_message(std::shared_ptr<Impl> self, MessageBuffer& buffer, bool report,
                                                     std::uint64_t most) {
        auto& w = self->ws_;
        MessageRead r;
        for (;;) {
            std::size_t room = kReadPiece;
            if (report && !r.head) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, most + 1 - r.size));
            auto [piece_ec, piece] = co_await w.async_read_some(buffer, room, kTuple);
            const auto now = Clock::now();
            self->peer_data(now);
            self->end_write_wait(now);  // the read went on: a ping it held was answered
            r.size += piece;
            r.ec = piece_ec;
            if (r.ec || self->failure_) co_return r;
            if (report && r.size > most) {
                if (w.got_text()) {
                    r.ec = ws::error::message_too_big;
                    co_return r;
                }
                if (!r.head) {
                    r.head = buffer.copy_front(self->limits_.oversize_head);
                    buffer.clear();  // gives the large storage back
                }
                buffer.consume(buffer.size());
            }
            if (w.is_message_done()) co_return r;
            // The frame under way announces the rest of its bytes (1 between the frames of a fragmented message).
            const std::uint64_t rest = w.read_size_hint(1);
            const std::uint64_t announced =
                rest > std::numeric_limits<std::uint64_t>::max() - r.size ? rest : r.size + rest;
            // A message that would go over the ceiling is not read on (its announced rest could be 2^63 bytes, never
            // ending).
            if (report && announced > self->limits_.oversize_ceiling) {
                self->fail_message("message too large to read: at least " + std::to_string(announced) +
                                   " bytes (at most " + std::to_string(self->limits_.oversize_ceiling) + ")");
                co_return r;
            }
            // One announced over the limit is timed from here, not only once the limit has been read: the peer's
            // later bytes, whatever they are, would otherwise go into it unnoticed.
            self->pace_piece(now, piece, announced, r.head.has_value() || (report && announced > most));
            if (!r.at_gate && self->limits_.large_messages && r.size >= kReadPiece) {
                // Waiting for a slot is this side's doing: the pace's clock stands meanwhile.
                self->pace_.begin_wait(now, PaceWait::Gate);
                auto entered = co_await enter_gate(self);
                self->pace_.end_wait(Clock::now(), PaceWait::Gate);
                self->sync_pace_timer();
                if (!entered) {
                    r.ec = asio::error::operation_aborted;
                    co_return r;
                }
                r.slot = std::move(*entered);
                r.at_gate = true;
            }
        }
    }

    // Whether the reader ends after a message read with `ec` (or failed), and what it reports last: a failure once
    // the transport is closed (so that nothing is read after it), the loss, the peer's close message, the end of the
    // stream, a failed message write of ours, or the error.
    static asio::awaitable<ReadingEnds> reading_ends(std::shared_ptr<Impl> self, error_code ec) {
        if (self->failure_) {
            while (!self->failure_done_) {
                auto [fec] = co_await self->failure_wake_.async_wait(kTuple);
                (void)fec;
            }
            co_return ReadingEnds{true, Item(Error(*self->failure_))};
        }
        if (ec && self->lost_) {
            co_return ReadingEnds{
                true, Item(Error::with_cause(lost_text(self->keep_alive_->limits()), Error(self->lost_why_)))};
        }
        if (ec == asio::error::operation_aborted && self->closing_) {
            while (!self->close_done_) {
                auto [tec] = co_await self->close_timer_.async_wait(kTuple);
                (void)tec;
            }
            ec = self->close_result_ ? self->close_result_ : error_code(ws::error::closed);
        }
        if (ec == ws::error::closed) {
            const auto& r = self->ws_.reason();
            std::optional<std::uint16_t> code;
            if (r.code != ws::close_code::none) code = static_cast<std::uint16_t>(r.code);
            co_return ReadingEnds{true, Item(Message::close(code, std::string(r.reason.data(), r.reason.size())))};
        }
        if (is_end_of_stream(ec)) co_return ReadingEnds{true, std::nullopt};
        // The peer's close or end keeps its meaning above; otherwise a failed write of ours is why the read ended.
        if (ec && self->write_failure_) {
            co_return ReadingEnds{
                true, Item(Error::with_cause("connection ended by a failed message write", Error(*self->write_failure_)))};
        }
        if (ec) co_return ReadingEnds{true, Item(Error(ec.message()))};
        co_return ReadingEnds{};
    }

    // Data from the peer (a piece of a message, a ping, a pong, a close). On the strand.
    void peer_data(Clock::time_point now) {
        if (keep_alive_) keep_alive_->data(now);
    }

    // The message under way took a piece at `now` (over the limit: `over`). A message over the limit is always
    // timed: it is read only to be dropped. On the strand.
    void pace_piece(Clock::time_point now, std::size_t piece, std::uint64_t announced, bool over) {
        std::optional<MessagePace> pace = limits_.pace;
        if (!pace && over) pace = MessagePace{};
        pace_.piece(now, piece, announced, over, pace);
        sync_pace_timer();
    }

    // Arms the pace's timer for when the message under way falls behind, unless it is armed for no later already;
    // when it fires it looks again. On the strand.
    void sync_pace_timer() {
        const auto due = pace_.due();
        if (!due || (pace_armed_ && pace_expiry_ <= *due)) return;
        pace_armed_ = true;
        pace_expiry_ = *due;
        const std::uint64_t arm = ++pace_arms_;
        pace_timer_.expires_at(*due);
        pace_timer_.async_wait([self = this->shared_from_this(), arm](error_code ec) {
            // Cancelled, or armed again since (a wait that had fired already when it was armed again).
            if (ec || self->pace_arms_ != arm) return;
            self->pace_armed_ = false;
            if (!self->pace_.behind(Clock::now())) {
                self->sync_pace_timer();
                return;
            }
            auto behind = self->pace_.why();
            const auto code = behind.over ? ws::close_code::too_big : ws::close_code::policy_error;
            self->fail_message(std::move(behind.why), code);
        });
    }

    // A message write of ours begins or ends. While one is under way the reader answers a ping of the peer's only
    // once the frame being written is done: the reader then waits for us (MessagePaceClock::Wait::Write), until the
    // write ends or the reader goes on (end_write_wait). On the strand.
    void begin_message_write() {
        writing_message_ = true;
        ++message_writes_;
    }
    // A message write that ended with an error or a cancellation ends the connection: its message may lack its last
    // frame (Beast gives up its write lock between two frames, and a cancellation that comes while a ping, its answer
    // or a close goes out ends the write there), and the next message would begin inside it, which the peer must
    // take for a protocol error. The transport closes (with a reset where bytes from the peer wait unread) and the
    // reader reports why. Not during a close handshake, the peer's or ours: Beast holds its write lock until the
    // stream is closed, so nothing can begin inside the cut message, and the handshake ends the connection itself.
    // On the strand.
    void end_message_write(const error_code& ec) {
        writing_message_ = false;
        end_write_wait(Clock::now());
        if (!ec) return;
        if (!write_failure_) write_failure_ = ec.message();
        if (peer_closed_ || closing_) return;
        auto& sock = beast::get_lowest_layer(ws_);
        error_code ignored;
        sock.close(ignored);
        end_gate_wait();
    }
    // The reader no longer waits for our write to answer a ping, if it did. On the strand.
    void end_write_wait(Clock::time_point now) {
        if (!held_by_write_) return;
        held_by_write_ = false;
        pace_.end_wait(now, PaceWait::Write);
        sync_pace_timer();
    }

    // What the socket has passed on of our bytes, for the keep-alive; nullopt once it is gone.
    std::optional<detail::SentBytes> sent_bytes() {
        auto& sock = beast::get_lowest_layer(ws_);
        if (!sock.is_open()) return std::nullopt;
        const auto queue = detail::socket_queue(sock.native_handle());
        if (!queue) return std::nullopt;
        const detail::WriteMeter& meter = ws_.next_layer().meter();
        return detail::SentBytes{
            .written = meter.written,
            .unacked = queue->unacked,
            .unsent = queue->unsent,
            .pending = meter.pending,
            .message = writing_message_ ? message_writes_ : 0};
    }

    // Ends the connection for a message that will not be read to its end: a close message with `code` (by default
    // 1009, too big); the transport closes once the close handshake is done, at the latest after `close_wait`, and
    // the reader then reports `why`. Without a close message when this side started a close already. On the strand.
    void fail_message(std::string why, ws::close_code code = ws::close_code::too_big) {
        if (failure_) return;
        failure_ = std::move(why);
        auto self = this->shared_from_this();
        failure_timer_.expires_after(limits_.close_wait);
        failure_timer_.async_wait([self](error_code) { self->end_failure(); });
        if (closing_) return;
        closing_ = true;
        ws_.async_close(ws::close_reason(code), [self](error_code) { self->end_failure(); });
    }
    void end_failure() {
        if (failure_done_) return;
        failure_done_ = true;
        failure_timer_.cancel();
        auto& sock = beast::get_lowest_layer(ws_);
        error_code ignored;
        sock.close(ignored);
        end_gate_wait();
        failure_wake_.cancel();
    }

    // No reader waits at the large-message gate any more: the transport was closed or the close handshake is done.
    // On the connection's strand.
    void end_gate_wait() {
        gate_closed_ = true;
        gate_wake_.cancel();
    }

    // A slot at the large-message gate, or nothing once the transport was closed (or the close handshake done)
    // before or while waiting for one.
    static asio::awaitable<std::optional<std::shared_ptr<const void>>> enter_gate(std::shared_ptr<Impl> self) {
        using namespace asio::experimental::awaitable_operators;
        if (self->gate_closed_ || !beast::get_lowest_layer(self->ws_).is_open()) co_return std::nullopt;
        auto gate = self->limits_.large_messages;
        auto closed = self->gate_wake_.async_wait(kTuple);
        auto entered = co_await (gate->enter() || std::move(closed));
        if (entered.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(entered));
    }

    // `bytes` whose storage also keeps `keep` until the last view of them goes.
    static Bytes holding(Bytes bytes, std::shared_ptr<const void> keep) {
        struct Held {
            Bytes bytes;
            std::shared_ptr<const void> keep;
        };
        const std::uint8_t* data = bytes.data();
        const std::size_t size = bytes.size();
        auto held = std::make_shared<Held>(Held{std::move(bytes), std::move(keep)});
        return Bytes::adopt(std::shared_ptr<const std::uint8_t[]>(std::move(held), data), size);
    }

    static std::string lost_text(const KeepAlive& k) {
        return "no data from the peer for " + std::to_string(k.lost_after.count()) + " ms";
    }

    // "12.3 s".
    static std::string seconds_text(Clock::duration d) {
        const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    }

    // Why the keep-alive gave the peer up at `now`: how long it had been silent, and since when it had sent nothing
    // and an acknowledgement of ours had not counted as life (silence ends with either), and what of ours waited.
    static std::string lost_why(Clock::time_point now, const detail::KeepAliveClock& clock,
                                const std::optional<detail::SentBytes>& sent) {
        std::string why = "silent for " + seconds_text(now - clock.last_life()) + " (";
        if (const auto data = clock.last_data()) {
            why += "the peer's last data " + seconds_text(now - *data) + " ago, ";
        } else {
            why += "no data from the peer since the keep-alive began, ";
        }
        if (const auto acked = clock.last_acknowledged()) {
            why += "the last acknowledgement of ours counted as life " + seconds_text(now - *acked) + " ago)";
        } else {
            why += "no acknowledgement of ours counted as life)";
        }
        if (!sent) return why + ", our socket's counts unknown";
        if (sent->unsent > 0) return why + ", " + std::to_string(sent->unsent) + " bytes of ours waiting unsent";
        if (sent->message != 0) return why + ", a message of ours waiting to be taken";
        return why + ", nothing of ours waiting";
    }

    // Looks at the peer's silence and our socket as the keep-alive's clock asks (detail/keep_alive.hpp): pings the
    // peer, and closes the transport once it is lost; the reader then reports the loss. Stands while the receiving
    // side has not taken what was read ahead. Ends with the reader.
    static asio::awaitable<void> keep_alive_loop(std::shared_ptr<Impl> self) {
        auto& timer = self->keep_alive_timer_;
        while (!self->reader_done_) {
            Clock::time_point next = Clock::time_point::max();  // while waiting for the receiver: until woken
            self->keep_alive_parked_ = self->waiting_for_receiver_;
            if (!self->waiting_for_receiver_) {
                const auto now = Clock::now();
                const auto sent = self->sent_bytes();
                const auto step = self->keep_alive_->look(now, sent);
                if (step.lose) {
                    self->lost_ = true;
                    self->lost_why_ = lost_why(now, *self->keep_alive_, sent);
                    self->close_transport(false);
                    co_return;
                }
                if (step.ping) self->send_keep_alive_ping();
                next = step.next;
            }
            timer.expires_at(next);
            auto [ec] = co_await timer.async_wait(kTuple);
            (void)ec;  // woken early: look again
        }
    }

    // One ping at a time; it goes out between two frames of a message write in progress.
    void send_keep_alive_ping() {
        if (ping_in_flight_) return;
        ping_in_flight_ = true;
        ws_.async_ping({}, [self = this->shared_from_this()](error_code) { self->ping_in_flight_ = false; });
    }

    std::shared_ptr<ssl::context> ctx_;  // outlives the TLS stream that uses it
    const Limits limits_;
    ws::stream<Stream> ws_;
    async::AsyncMutex write_lock_;
    // A close this side started (all on the connection's strand).
    bool closing_ = false;
    bool close_done_ = false;
    error_code close_result_;
    asio::steady_timer close_timer_{ws_.get_executor(), asio::steady_timer::time_point::max()};
    // Ends the reader's wait at the large-message gate when the transport is closed (all on the connection's strand).
    asio::steady_timer gate_wake_{ws_.get_executor(), asio::steady_timer::time_point::max()};
    bool gate_closed_ = false;
    // The pace of the message under way and its timer (all on the connection's strand): where the timer stands, and
    // `pace_arms_` to tell a wait that fired from the one armed after it; whether the reader waits for a message
    // write of ours to answer a ping.
    detail::MessagePaceClock pace_;
    asio::steady_timer pace_timer_{ws_.get_executor()};
    Clock::time_point pace_expiry_{};
    std::uint64_t pace_arms_ = 0;
    bool pace_armed_ = false;
    bool held_by_write_ = false;
    std::optional<std::string> failure_;
    bool failure_done_ = false;
    asio::steady_timer failure_timer_{ws_.get_executor()};
    asio::steady_timer failure_wake_{ws_.get_executor(), asio::steady_timer::time_point::max()};
    // The keep-alive (all on the connection's strand): its clock once started, whether a message write of ours is
    // under way, whether the reader waits for the receiving side and the keep-alive with it, and whether the
    // silence ended the connection (and why, for the reader's error).
    std::optional<detail::KeepAliveClock> keep_alive_;
    bool writing_message_ = false;
    std::uint64_t message_writes_ = 0;  // message writes begun
    bool waiting_for_receiver_ = false;
    bool keep_alive_parked_ = false;  // the keep-alive waits for the reader to go on
    bool reader_done_ = false;
    bool lost_ = false;
    std::string lost_why_;
    bool ping_in_flight_ = false;
    asio::steady_timer keep_alive_timer_{ws_.get_executor()};
    // Why a message write of ours ended the connection, and whether the peer's close message came (on the
    // connection's strand).
    std::optional<std::string> write_failure_;
    bool peer_closed_ = false;
};

template <class Stream>
void apply_limits(ws::stream<Stream>& w, const Limits& limits) {
    // With Oversize::Report the reader enforces the limit itself (0: no limit of Beast's).
    w.read_message_max(limits.oversize == Oversize::Report ? 0 : limits.max_message_size);
    // Our messages leave in frames of at most the write buffer: Beast gives up its write lock between two frames, so
    // the reader's answer to a ping and our keep-alive's ping wait for one frame, not for the whole message. The
    // peer reads the frames as one message.
    w.write_buffer_bytes(std::max<std::size_t>(limits.write_buffer, 8));
    w.auto_fragment(true);
}

template <class Stream>
Connection start(ws::stream<Stream>&& w, std::shared_ptr<ssl::context> ctx, const Limits& limits) {
    auto impl = std::make_shared<Impl<Stream>>(std::move(w), std::move(ctx), limits);
    auto [tx, rx] = async::make_mpsc<Item>(kReadAhead);
    impl->start_reader(std::move(tx));
    return Access::make(std::move(impl), std::move(rx));
}

template <class Stream>
asio::awaitable<Result<ClientConnected>> client_upgrade(ws::stream<Stream>&& w, std::shared_ptr<ssl::context> ctx,
                                                        ClientRequest request, Limits limits) {
    apply_limits(w, limits);
    w.set_option(ws::stream_base::decorator([request](ws::request_type& req) {
        req.erase(http::field::user_agent);
        for (const auto& [name, value] : request.headers) req.set(name, value);
        if (!request.subprotocols.empty()) {
            std::string joined;
            for (const auto& p : request.subprotocols) {
                if (!joined.empty()) joined += ", ";
                joined += p;
            }
            req.set(http::field::sec_websocket_protocol, joined);
        }
    }));
    ws::response_type response;
    auto [ec] = co_await w.async_handshake(response, request.host, request.target, kTuple);
    if (ec) {
        if (response.result_int() != 0 && response.result_int() != 101) {
            co_return Error("websocket handshake refused with HTTP status " + std::to_string(response.result_int()));
        }
        co_return Error(ec.message()).context("websocket handshake failed");
    }
    ClientConnected out;
    out.response.status = response.result_int();
    out.response.headers = detail::header_list(response);
    out.connection = start(std::move(w), std::move(ctx), limits);
    co_return out;
}

}  // namespace

// Handshakes elsewhere ----------------------------------------------------------------------------

void detail::apply_limits(PlainStream& w, const Limits& limits) { websocket::apply_limits(w, limits); }
void detail::apply_limits(TlsStream& w, const Limits& limits) { websocket::apply_limits(w, limits); }

Connection detail::start_connection(PlainStream&& w, const Limits& limits) {
    return start(std::move(w), nullptr, limits);
}

Connection detail::start_connection(TlsStream&& w, std::shared_ptr<ssl::context> ctx, const Limits& limits) {
    return start(std::move(w), std::move(ctx), limits);
}

HeaderList detail::header_list(const http::fields& fields) {
    HeaderList out;
    for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

// Client ----------------------------------------------------------------------------------------

asio::awaitable<Result<ClientConnected>> connect(tcp::socket socket, std::optional<TlsClient> tls,
                                                 ClientRequest request, Limits limits) {
    if (!tls) {
        co_return co_await client_upgrade(detail::PlainStream(std::move(socket)), nullptr, std::move(request),
                                          limits);
    }
    install_crypto_provider();
    auto made = detail::client_context();
    if (!made) co_return std::move(made).error();
    auto ctx = std::move(*made);
    auto made_layer = detail::TlsLayer::make(std::move(socket), *ctx, detail::TlsLayer::Role::Client);
    if (!made_layer) co_return std::move(made_layer).error();
    detail::TlsLayer layer = std::move(*made_layer);
    SSL* handle = layer.native_handle();
    if (auto named = detail::expect_server_name(handle, tls->server_name); !named) co_return std::move(named).error();
    const error_code ec = co_await layer.handshake();
    if (ec) co_return Error(detail::handshake_failure(ec, handle)).context("TLS handshake failed");
    co_return co_await client_upgrade(detail::TlsStream(std::move(layer)), std::move(ctx), std::move(request), limits);
}

}  // namespace quirn::websocket
