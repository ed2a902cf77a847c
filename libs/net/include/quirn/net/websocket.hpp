// A message-oriented WebSocket over plain TCP or TLS, split into a sending and a receiving half.
//
//   auto r = co_await websocket::connect(std::move(socket), tls, {.host = "relay:443", .target = "/tunnel"}, limits);
//   co_await r->connection.sender.send(websocket::Message::binary(bytes));
//   auto m = co_await r->connection.receiver.recv();   // Result<optional<Message>>: nullopt once the stream ended
//
// Each connection runs on a strand of its own. A reader coroutine feeds a small queue, so a receive may be
// abandoned (raced against a timer or another wait) without harming the connection; the reader stops taking
// messages while the queue is full. Sends are serialised: they leave in the order they were started. Pings are
// answered by the connection itself and never show up as messages. The transport is closed when both halves are
// gone, without a close message unless one was sent. A keep-alive (Receiver::start_keep_alive) pings a silent peer
// and gives up on it after a time without data (a backlog of ours waiting unsent that the peer's side goes on taking
// is not silence).
// A message over the size limit fails the read, or, with Oversize::Report, is read on, dropped and reported by its
// first bytes and its size (within a ceiling and a pace, past which the connection ends with close code 1009). A
// message under way may be held to a floor rate (Limits::pace), so that a peer trickling bytes into it cannot hold
// the receiver.
#pragma once

#include "quirn/base/async/bell.hpp"
#include "quirn/base/bytes.hpp"
#include "quirn/base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quirn::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Oversized: a binary message over Limits::max_message_size, received only with Oversize::Report.
enum class MessageKind : std::uint8_t { Text, Binary, Close, Oversized };

struct Message {
    MessageKind kind = MessageKind::Binary;
    // Text: valid UTF-8; Binary: any bytes; Close: the reason text; Oversized: the message's first bytes (at most
    // Limits::oversize_head of them), the rest was dropped.
    Bytes data;
    // Close only: the status code, absent for a close message without one.
    std::optional<std::uint16_t> close_code;
    // Oversized only: the size of the whole message in bytes.
    std::uint64_t full_size = 0;

    static Message text(std::string s) { return {MessageKind::Text, Bytes::from(std::move(s)), std::nullopt}; }
    static Message binary(Bytes b) { return {MessageKind::Binary, std::move(b), std::nullopt}; }
    static Message close(std::optional<std::uint16_t> code = std::nullopt, std::string reason = {}) {
        return {MessageKind::Close, Bytes::from(std::move(reason)), code};
    }
};

// What the receiver does with a message over Limits::max_message_size.
enum class Oversize : std::uint8_t {
    // The read fails and the connection ends.
    Fail,
    // A binary message is read on in pieces and dropped as it comes (the receiver holds at most the limit, however
    // large the message); recv() gives it as an Oversized message with its first bytes and its size, and the
    // connection goes on. A text message over the limit still fails the read.
    Report,
};

// Admits the messages of several connections that are longer than one read piece (256 KiB): once that much of such
// a message has been read it holds a slot until its bytes are released, so connections that share a gate hold at
// most its slots of large messages however many they are. Shared by connections on any strand.
class LargeMessageGate {
public:
    virtual ~LargeMessageGate() = default;
    // Waits for a slot; dropping the token gives it back. Cancellable.
    virtual asio::awaitable<std::shared_ptr<const void>> enter() = 0;
};

// How fast a message must arrive once it is under way (Limits::pace): at no less than `floor_rate` on the whole, at
// most `grace` behind it. Its first piece gives it `grace`, each further piece its own time at `floor_rate`, and what
// it has in hand never exceeds `grace`: a message at the floor rate or faster arrives whatever its size, one that
// falls behind by more than `grace` (a trickle, or a stall longer than that) does not. The reader's waits for this
// side do not count against it (detail/message_pace.hpp): at the large-message gate the whole wait, behind message
// writes of ours before a ping of the peer's may be answered (the answer waits for the frame of ours under way, at
// most Limits::write_buffer) at most `write_credit` per message.
struct MessagePace {
    // How far behind the floor rate a message may fall, at least what the keep-alive allows for silence.
    std::chrono::milliseconds grace{40'000};
    // The slowest rate a message must keep, in bytes a second (more than 0).
    std::uint64_t floor_rate = 16u << 10;
    // How much of the reader's waits behind message writes of ours one message may be given, however often its peer
    // pings while we write: what one frame of ours (Limits::write_buffer) takes at `floor_rate`, 128 KiB at 16 KiB/s
    // by default, so that one ping held behind a frame costs a peer that reads as fast as it must send nothing, and
    // a trickle still ends within `grace` and that time.
    std::chrono::milliseconds write_credit{8'000};
};

// Limits that apply to every message received.
struct Limits {
    std::size_t max_message_size = 64u << 20;
    std::size_t max_frame_size = 64u << 20;
    std::size_t read_buffer = 128u << 10;
    // Our messages leave in frames of at most this many bytes (one message to the peer), so that a ping or its
    // answer waits for one frame, not for a whole message.
    std::size_t write_buffer = 128u << 10;
    Oversize oversize = Oversize::Fail;
    // Oversize::Report: how many of an oversized message's first bytes its Oversized message keeps.
    std::size_t oversize_head = 16;
    // Oversize::Report: a message whose frame headers announce more than this many bytes is not read on: the
    // connection ends with a close message with code 1009 (too big), and recv() gives the error "message too large
    // to read: at least N bytes (at most M)".
    std::uint64_t oversize_ceiling = std::uint64_t{1} << 30;
    // Set: a message of any size that is under way (its first piece read) must keep this pace; otherwise the
    // connection ends with a close message with code 1008 (policy), and recv() gives the error "message of at least
    // N bytes arriving slower than R bytes/s (G ms behind)", N being what its frame headers announce so far. So a
    // peer cannot keep the receiver in one message by trickling into it. With Oversize::Report a message over the
    // limit (by its size or by what its frame headers announce, timed from its first piece) keeps this pace, or the
    // default one when none is set; otherwise the connection ends with code 1009 and the error "message over the
    // limit arriving slower than R bytes/s (G ms behind)". The time the reader waits for this side does not count:
    // at the large-message gate, and behind the frame of ours being written before it may answer the peer's ping
    // (that up to MessagePace::write_credit per message).
    std::optional<MessagePace> pace;
    // How long such an end waits for the close handshake before it closes the transport.
    std::chrono::milliseconds close_wait{1'000};
    // Absent: messages of any size up to the limit are read as they come.
    std::shared_ptr<LargeMessageGate> large_messages;
};

// Transport-level keep-alive of a connection. Data is anything the peer sends: a piece of a message (also of one
// that is not complete yet), a ping, a pong or a close. Bytes of ours that the peer's side takes while our bytes
// wait unsent in our socket, or while a message write of ours waits for room in it, count as well (over a run of
// looks, every fortieth of `lost_after`: detail/keep_alive.hpp), so a peer reading slowly, whose answers wait behind
// our bytes, is not lost; what its side takes of bytes that did not wait (sent at once, merely in flight) does not
// (its system acknowledges heartbeats, and whole messages while its receive buffer has room, long after the peer
// stopped reading).
// While the receiving side leaves the messages read ahead untaken, nothing is read and the clock stands still.
struct KeepAlive {
    std::chrono::milliseconds ping_after{20'000};  // a ping once the peer has sent nothing for this long
    std::chrono::milliseconds lost_after{40'000};  // the connection is lost after this long without data
};

namespace detail {
class Shared;
struct ReceiverState;
}  // namespace detail

class Sender {
public:
    Sender() = default;
    // Sends one message (a Close message sends the close handshake). Fails once the transport is gone.
    asio::awaitable<Result<void>> send(Message m) const;
    // Sends one binary message whose content is `head` followed by `body`, without joining them first.
    asio::awaitable<Result<void>> send_binary(Bytes head, Bytes body) const;
    // Closes the transport at once, without a close message; with `reset` the peer sees a TCP reset.
    void close_transport(bool reset = false) const;
    // The connection's strand. A task that sends many messages (a frame writer) can run on it: its sends then start
    // at once, without a hand-off to the strand and back. Its cancellation then ends a write under way where the
    // write waits (for the socket, or for its turn between two frames); one that comes between two steps of the write
    // reaches nothing, and the write goes on to the end of its message.
    // A message write that ends with an error or a cancellation, wherever it was started from, ends the connection
    // (its message may lack its last frame, and nothing may begin inside it): the transport closes (during a close
    // handshake, the handshake ends it), later sends fail, and the receiver's stream ends with the error "connection
    // ended by a failed message write", unless the peer's close message or the end of its stream came first.
    asio::any_io_executor executor() const;
    // From now on a write waits while the socket holds `bytes` or more not yet sent (TCP_NOTSENT_LOWAT), so that what
    // waits in the kernel ahead of the next message stays small. Applied on the connection's strand, to the TCP
    // socket under TLS as well; where the system lacks the option nothing changes.
    void limit_unsent(std::size_t bytes) const;
    explicit operator bool() const { return s_ != nullptr; }

private:
    friend struct Access;
    std::shared_ptr<detail::Shared> s_;
};

class Receiver {
public:
    Receiver() = default;
    // The next text, binary or close message; nullopt once the stream ended (after a close message, or when the
    // peer closed the transport). Cancellable without losing a message.
    asio::awaitable<Result<std::optional<Message>>> recv();
    // What recv() would give right now, without waiting; nullopt when nothing is there yet.
    std::optional<Result<std::optional<Message>>> try_recv();
    // From now on pings the peer after `k.ping_after` without data from it; after `k.lost_after` without data the
    // transport is closed and recv() gives the error "no data from the peer for N ms". A later call changes the
    // values.
    void start_keep_alive(KeepAlive k) const;
    // Rings `bell` as soon as try_recv() has something to give (at once when it has), until the arm goes; takes
    // nothing. For a loop that polls this receiver beside other sources (async::next_ready).
    async::BellArm arm(const async::Bell& bell);
    explicit operator bool() const { return r_ != nullptr; }

private:
    friend struct Access;
    std::shared_ptr<detail::Shared> s_;
    std::shared_ptr<detail::ReceiverState> r_;
};

struct Connection {
    Sender sender;
    Receiver receiver;
};

// Client side (the server side of the stand-ins and tests is tools/ws-server) ---------------------

struct TlsClient {
    // The host the certificate must name: a DNS name (also sent as SNI) or an IP address (matched as an address,
    // no SNI); IPv6 without brackets.
    std::string server_name;
};

struct ClientRequest {
    std::string host;    // the Host header: host and port as the URL writes them, no user information
    std::string target;  // path and query
    std::vector<std::string> subprotocols;  // sent as Sec-WebSocket-Protocol when not empty
    HeaderList headers;                      // further request headers
};

struct HandshakeResponse {
    unsigned status = 0;
    HeaderList headers;
};

struct ClientConnected {
    Connection connection;
    HandshakeResponse response;
};

// TLS (when `tls` is set, verified against the built-in trust anchors) and the client handshake on a connected
// socket. The socket should live on its own strand (fresh_strand).
asio::awaitable<Result<ClientConnected>> connect(tcp::socket socket, std::optional<TlsClient> tls,
                                                 ClientRequest request, Limits limits);

// Helpers ----------------------------------------------------------------------------------------

// A new strand on the io_context behind `ex`, for a socket that a connection will own.
asio::any_io_executor fresh_strand(const asio::any_io_executor& ex);

// Installs the TLS library's process-wide state; later calls do nothing.
void install_crypto_provider();

}  // namespace quirn::websocket
