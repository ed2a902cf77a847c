// TLS over a TCP socket, under the WebSocket stream of both ends. OpenSSL reads and writes buffers of this layer's
// own instead of a socket, so one system call carries many records: a read fills the caller's buffer from every
// record that has arrived, and a write encrypts the caller's bytes into whole 16 KiB records (only the last one of
// a write shorter) and hands them to the socket at once. Asio's TLS stream moves one record per system call and
// completion, through two more copies.
//
// One read and one write may run at the same time, as a WebSocket stream needs them; both on the connection's
// strand. What OpenSSL writes while reading (answers to the peer's key updates, the alert for a record that fails)
// leaves from the read itself, or with the write under way. Renegotiation is refused, so a write never needs to
// read. While a write is held by a peer that does not take our bytes, a read
// stops taking the peer's records once those answers reach kHeldOutput, so that they cannot grow without end. Once a
// socket write failed, no write follows on that socket, and what OpenSSL writes from then on is dropped.
//
// Errors are Asio's: the peer's close_notify ends reading with `asio::error::eof`, the end of the TCP stream before
// it with `asio::ssl::error::stream_truncated`, OpenSSL's failures carry its error code in Asio's SSL category.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/net/detail/write_meter.hpp"
#include "quirn/net/websocket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quirn::websocket::detail {

class TlsLayer {
public:
    enum class Role { Client, Server };
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    // Plaintext bytes one write takes at most; the rest of the caller's bytes go with the next write.
    static constexpr std::size_t kWritePiece = 256u << 10;
    // Largest socket read.
    static constexpr std::size_t kReadPiece = 256u << 10;
    // Plaintext bytes of a full record.
    static constexpr std::size_t kRecord = 16u << 10;
    // Records a read may queue behind the socket write under way before it takes no more input until that ends.
    static constexpr std::size_t kHeldOutput = 16u << 10;

    // A layer over `socket` with a connection of `ctx` (which must outlive it) in `role`; nothing is sent yet.
    static Result<TlsLayer> make(tcp::socket socket, asio::ssl::context& ctx, Role role);

    TlsLayer(TlsLayer&&) noexcept;
    TlsLayer& operator=(TlsLayer&&) noexcept;
    ~TlsLayer();

    executor_type get_executor() { return socket().get_executor(); }
    tcp::socket& next_layer() { return socket(); }
    const tcp::socket& next_layer() const { return socket(); }
    SSL* native_handle();
    // Bytes of the records OpenSSL wrote that no socket write has taken yet (none after a socket write failed).
    std::size_t queued_output() const;
    // What the socket has taken of what this layer wrote to it (the handshake, records, alerts).
    const WriteMeter& meter() const;

    // The handshake; its error as Asio's TLS stream reports it.
    asio::awaitable<boost::system::error_code> handshake();

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>(state_.get(), buffers), token, socket());
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>(state_.get(), buffers), token, socket());
    }

    // Sends close_notify, then ends the TCP stream as Beast does for a plain socket (own side shut, the peer's rest
    // read and dropped, socket closed).
    template <class Token>
    friend auto async_teardown(boost::beast::role_type role, TlsLayer& layer, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code)>(
            TeardownOp(layer.state_.get(), role), token, layer.socket());
    }
    friend void teardown(boost::beast::role_type role, TlsLayer& layer, boost::system::error_code& ec);

    struct State;  // in the source, with OpenSSL

private:
    explicit TlsLayer(std::unique_ptr<State> state);
    tcp::socket& socket() const;

    // What a pass over the records that have arrived gave: plaintext bytes, or the reason for none.
    struct Decrypted {
        std::size_t bytes = 0;
        boost::system::error_code ec;
        bool need_input = false;  // no whole record left: read the socket
    };
    // Non-template steps of the operations (the translation unit with OpenSSL).
    static Decrypted decrypt(State* s, void* data, std::size_t size);
    static boost::system::error_code encrypt(State* s, const void* data, std::size_t size);
    static boost::system::error_code encrypt_end(State* s);
    static bool shutdown_output(State* s, boost::system::error_code& ec);
    static void received(State* s, std::size_t n);
    static asio::mutable_buffer input_space(State* s);
    static boost::system::error_code input_ended(State* s, const boost::system::error_code& ec);
    static bool has_output(State* s);
    static bool writing(State* s);
    // Records are queued, no socket write is under way and none failed (Asio would not complete a write on a socket
    // whose write failed before until it is closed).
    static bool may_flush(State* s);
    // A socket write is under way and the records queued behind it reached kHeldOutput: OpenSSL gets no more input.
    static bool output_held(State* s);
    // Moves the pending records into the write under way and returns them; marks a socket write as running.
    static asio::const_buffer begin_write(State* s);
    // The socket write ended: wakes a write that waited for it; a failure is kept for later writes and drops the
    // records queued behind it.
    static void end_write(State* s, const boost::system::error_code& ec);
    static boost::system::error_code write_failure(State* s);
    static asio::steady_timer& write_wake(State* s);

    // Completes `self` from a handler of its own, never inside the call that started the operation.
    template <class Self, class... Args>
    static void complete_later(State* s, Self& self, Args... args) {
        auto ex = asio::get_associated_executor(self, get_executor_of(s));
        asio::post(ex, [self = std::move(self), args...]() mutable { self(args...); });
    }
    static executor_type get_executor_of(State* s);
    // The socket, its writes told to meter().
    static MeteredSocket& metered_socket_of(State* s);

    template <class Buffers>
    struct ReadOp {
        ReadOp(State* st, const Buffers& b) : s(st), buffers(b) {}
        State* s;
        Buffers buffers;
        enum class Step { Start, Reading, Flushing, Flushed, Waiting, Posted } step = Step::Start;
        std::size_t bytes = 0;
        boost::system::error_code result;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    break;
                case Step::Reading:
                    if (ec) return self.complete(input_ended(s, ec), 0);
                    received(s, n);
                    break;
                case Step::Flushing:
                    end_write(s, ec);
                    if (ec) return self.complete(ec, 0);
                    break;
                case Step::Flushed:
                    end_write(s, ec);
                    return self.complete(ec ? ec : result, bytes);
                case Step::Waiting:
                    if (self.cancelled() != asio::cancellation_type::none) {
                        return self.complete(asio::error::operation_aborted, 0);
                    }
                    break;
                case Step::Posted:
                    return self.complete(result, bytes);
            }
            asio::mutable_buffer into;
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                if (asio::mutable_buffer b(*it); b.size() > 0) {
                    into = b;
                    break;
                }
            }
            const bool started_here = step == Step::Start;
            if (into.size() > 0) {
                const Decrypted d = decrypt(s, into.data(), into.size());
                if (d.need_input && d.bytes == 0) {
                    if (may_flush(s)) {
                        step = Step::Flushing;
                        return asio::async_write(metered_socket_of(s), begin_write(s), std::move(self));
                    }
                    if (output_held(s)) {  // until the write under way ends
                        step = Step::Waiting;
                        return write_wake(s).async_wait(std::move(self));
                    }
                    step = Step::Reading;
                    return socket_of(s).async_read_some(input_space(s), std::move(self));
                }
                bytes = d.bytes;
                result = d.ec;
            }
            if (may_flush(s)) {
                step = Step::Flushed;
                return asio::async_write(metered_socket_of(s), begin_write(s), std::move(self));
            }
            if (started_here) {
                step = Step::Posted;
                return complete_later(s, self);
            }
            self.complete(result, bytes);
        }
    };

    template <class Buffers>
    struct WriteOp {
        WriteOp(State* st, const Buffers& b) : s(st), buffers(b) {}
        State* s;
        Buffers buffers;
        enum class Step { Start, Waiting, Writing, Posted } step = Step::Start;
        std::size_t taken = 0;
        boost::system::error_code result;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            switch (step) {
                case Step::Start:
                case Step::Waiting:
                    if (step == Step::Waiting && self.cancelled() != asio::cancellation_type::none) {
                        return self.complete(asio::error::operation_aborted, 0);
                    }
                    if (writing(s)) {  // a read sends what it had to answer
                        step = Step::Waiting;
                        return write_wake(s).async_wait(std::move(self));
                    }
                    if (auto failed = write_failure(s)) {
                        result = failed;
                        break;
                    }
                    result = take(s);
                    if (result || !has_output(s)) break;
                    step = Step::Writing;
                    return asio::async_write(metered_socket_of(s), begin_write(s), std::move(self));
                case Step::Writing:
                    end_write(s, ec);
                    if (ec) return self.complete(ec, 0);
                    if (has_output(s)) {  // records a read produced meanwhile
                        return asio::async_write(metered_socket_of(s), begin_write(s), std::move(self));
                    }
                    return self.complete({}, taken);
                case Step::Posted:
                    return self.complete(result, result ? 0 : taken);
            }
            // Nothing to write, or a failure before any socket write: never completed inside the initiating call.
            if (step == Step::Start) {
                step = Step::Posted;
                return complete_later(s, self);
            }
            self.complete(result, result ? 0 : taken);
        }

        // Encrypts up to kWritePiece bytes of the caller's buffers.
        boost::system::error_code take(State* st) {
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                asio::const_buffer b(*it);
                const std::size_t n = std::min(b.size(), kWritePiece - taken);
                if (n > 0) {
                    if (auto ec = encrypt(st, b.data(), n)) return ec;
                    taken += n;
                }
                if (taken == kWritePiece) break;
            }
            return encrypt_end(st);
        }
    };

    struct TeardownOp {
        TeardownOp(State* st, boost::beast::role_type r) : s(st), role(r) {}
        State* s;
        boost::beast::role_type role;
        enum class Step { Start, Waiting, Writing, Closing, Posted } step = Step::Start;
        boost::system::error_code result;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            switch (step) {
                case Step::Start:
                case Step::Waiting:
                    if (writing(s)) {
                        step = Step::Waiting;
                        return write_wake(s).async_wait(std::move(self));
                    }
                    if (!shutdown_output(s, result) || !has_output(s) || write_failure(s)) break;
                    step = Step::Writing;
                    return asio::async_write(metered_socket_of(s), begin_write(s), std::move(self));
                case Step::Writing:
                    end_write(s, ec);
                    result = ec;
                    break;
                case Step::Closing:
                    return self.complete(result ? result : ec);
                case Step::Posted:
                    break;
            }
            if (step == Step::Start) {  // never completed inside the initiating call
                step = Step::Posted;
                return complete_later(s, self);
            }
            step = Step::Closing;
            using boost::beast::websocket::async_teardown;
            async_teardown(role, socket_of(s), std::move(self));
        }
    };

    static tcp::socket& socket_of(State* s);

    std::unique_ptr<State> state_;
};

}  // namespace quirn::websocket::detail
