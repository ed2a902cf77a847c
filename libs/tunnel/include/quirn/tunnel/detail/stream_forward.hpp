// Forwarding of the supporter's HTTP requests and WebSocket connections to the engine, one stream each.
//
// The relay connection hands every HttpHead and WsOpen frame it reads to the spawn functions. They register the
// stream in the connection's stream table, start its forwarder and report failures through the stream itself
// (a StreamError frame). They never wait.
//
// HTTP: the request goes to http://127.0.0.1:{port}{path} with "host" and the bearer token first and the
// supporter's headers after them (hop-by-hop, host, authorization and origin dropped, invalid names and values
// dropped); bodies stream both ways; the answer comes back as HttpResponse, non-empty Data frames and End.
// WebSocket: one engine connection per stream, WsOpened once the engine accepted, messages both ways, close codes
// mapped both ways. A relay StreamError (or the end of the relay connection, or the id opened again) stops a
// forwarder at once: an HTTP exchange is cut off; a WebSocket stream drops what was queued for the engine, a
// connect or handshake under way is called off and an open engine WebSocket gets a close with 1001 (at most 5 s,
// then its transport is closed).
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/error.hpp"
#include "quirn/net/http_client.hpp"
#include "quirn/net/websocket.hpp"
#include "quirn/proto/frame.hpp"
#include "quirn/proto/heads.hpp"
#include "quirn/tunnel/detail/outbound_queue.hpp"
#include "quirn/tunnel/detail/stream_table.hpp"
#include "quirn/tunnel/tunnel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::tunnel::detail {

inline constexpr std::size_t kHttpBodyQueueCapacity = 64;
inline constexpr std::size_t kWsMessageQueueCapacity = 256;
// What one stream's forwarder may keep in the connection's outbound queue is bounded by time at the rate the
// connection sends (kStreamQueuedTime, at most kStreamQueuedCeiling, a frame alone always fits; see
// outbound_queue.hpp), and the writer shares the line between the streams by bytes, a turn each: a small answer on
// another stream waits behind at most one frame of a bulk stream.

// The largest WebSocket message of an engine stream, either way: the engine's largest messages (encoded frames of
// a full screen) stay well below it. A message over it ends its stream with a StreamError, not the connection.
inline constexpr std::size_t kMaxEngineWsMessage = 16u << 20;

// The largest message the relay connection reads: a tunnel frame carrying an engine WebSocket message of the largest
// size (the frame header, kind and stream id, before it). A larger message is read on and dropped without being held;
// it ends the stream it names with a StreamError (a control frame is ignored), not the connection.
inline constexpr std::size_t kMaxRelayMessage = kMaxEngineWsMessage + proto::Frame::kHeaderLen;

// The largest message the relay connection reads on to drop it: a message whose frame headers announce more ends
// the connection (close code 1009), as does one whose rest arrives slower than Timing::relay_floor_rate.
inline constexpr std::uint64_t kRelayMessageCeiling = std::uint64_t{1} << 30;

// Streams open at a time on one relay connection; a new stream over it is refused with a StreamError.
inline constexpr std::size_t kMaxStreamsPerConnection = 1024;

// Bytes of stream frames that may wait in one connection's outbound queue, all streams together (a frame counts
// until the writer has sent it). A forwarder waits before it adds a frame that would go over it (a frame alone always
// fits), so a relay that stops reading while engines keep answering holds at most this much in the queue, however
// many streams there are (with kLargeEngineMessages bounding what engine WebSockets read ahead of it).
inline constexpr std::size_t kOutboundQueueBytes = 64u << 20;

// Bytes of relay frames one stream may hold before its engine side has taken them (waiting for room in its queue,
// in the queue, or being written; a frame alone always fits). A frame that would take a stream over it waits for
// room, holding up the connection as TCP's back-pressure would, but only while the stream's engine keeps taking:
// once it has taken nothing for StreamTiming::hold_up the stream ends with a StreamError.
inline constexpr std::size_t kStreamInboundBytes = 32u << 20;
// Bytes of relay frames all streams of one connection may hold together. A frame that does not fit waits for room,
// at most the stream bound (StreamTiming::queue_wait); past it its stream ends with a StreamError.
inline constexpr std::size_t kInboundBytes = 64u << 20;
// What every relay frame held for a stream counts beyond its payload, so that empty frames are bounded as well.
inline constexpr std::size_t kInboundItemOverhead = 64;

// What waits in a queue, counted against a limit: the bytes behind kOutboundQueueBytes or kInboundBytes (one per
// connection, shared by its streams), a stream's inbound bytes or large-message slots.
class QueueBudget {
public:
    explicit QueueBudget(std::size_t limit = kOutboundQueueBytes);
    ~QueueBudget();
    QueueBudget(const QueueBudget&) = delete;
    QueueBudget& operator=(const QueueBudget&) = delete;

    // Waits until `bytes` fit (or nothing is counted), then counts them. Cancellable; a cancelled wait counts
    // nothing.
    boost::asio::awaitable<void> take(std::size_t bytes);
    // Counts `bytes` if they fit right now.
    bool try_take(std::size_t bytes);
    // When bytes were last given back (at first: when the budget was made).
    std::chrono::steady_clock::time_point last_give_back() const;
    void give_back(std::size_t bytes);
    std::size_t used() const;
    std::size_t limit() const { return limit_; }

private:
    struct State;
    std::size_t limit_;
    std::shared_ptr<State> s_;
};

// The pooled HTTP/1.1 client for requests to the engine on 127.0.0.1, shared by every stream of a run of the
// tunnel loop. Idle connections are reused for at most 90 s; sockets have TCP_NODELAY and a 90 s keep-alive.
// A connection goes back to the pool only after a complete exchange whose request body matched its length.
class EngineHttpClient;

std::shared_ptr<EngineHttpClient> make_engine_http_client(const boost::asio::any_io_executor& ex);
// Idle connections in the pool (all ports).
std::size_t idle_connections(const EngineHttpClient& client);

void spawn_local_http_proxy(const boost::asio::any_io_executor& ex, std::uint32_t stream_id,
                            proto::HttpRequestHead head, LocalTarget::Endpoint target,
                            std::shared_ptr<EngineHttpClient> client, OutboundSender out,
                            std::shared_ptr<StreamTable> streams, StreamTiming timing = {},
                            std::shared_ptr<QueueBudget> budget = nullptr);

void spawn_local_ws_proxy(const boost::asio::any_io_executor& ex, std::uint32_t stream_id, proto::WsOpenHead head,
                          LocalTarget::Endpoint target, OutboundSender out,
                          std::shared_ptr<StreamTable> streams, StreamTiming timing = {},
                          std::shared_ptr<QueueBudget> budget = nullptr,
                          std::shared_ptr<websocket::LargeMessageGate> large_messages = nullptr);

// Engine WebSocket messages larger than one read piece (256 KiB) that one relay connection's streams hold at a time,
// from when 256 KiB of them has been read until the relay connection has sent them (or they were dropped): four
// messages at the limit are the outbound byte budget. Without it each WebSocket stream could hold several such
// messages outside that budget (one its forwarder waits to queue, two read ahead, one being read).
inline constexpr std::size_t kLargeEngineMessages = 4;
// The gate for one relay connection's engine WebSockets.
std::shared_ptr<websocket::LargeMessageGate> make_large_message_gate(std::size_t slots = kLargeEngineMessages);

// The body of an HTTP stream's task: the exchange with the engine and the answer frames. Fails with the fixed
// texts "invalid http method", "build local http request", "local telk http request failed", "tunnel closed
// before response head", "read local http response chunk", "tunnel closed during response body", "tunnel closed
// before stream end" (or the error of encoding the head).
boost::asio::awaitable<Result<void>> forward_local_http(std::uint32_t stream_id, proto::HttpRequestHead head,
                                                        LocalTarget::Endpoint target,
                                                        std::shared_ptr<EngineHttpClient> client,
                                                        async::MpscReceiver<BodyItem> body,
                                                        OutboundSender out);

// The body of a WebSocket stream's main task: the engine connection, WsOpened, then the engine's messages to the
// relay until one side closes. Fails only before WsOpened is queued ("build local ws request", "failed to parse
// header value", "failed to connect local telk websocket", "tunnel closed before WsOpened").
boost::asio::awaitable<Result<void>> forward_local_ws(std::uint32_t stream_id, proto::WsOpenHead head,
                                                      LocalTarget::Endpoint target,
                                                      async::MpscReceiver<WsMessage> messages,
                                                      OutboundSender out);

// Helpers of the forwarders ----------------------------------------------------------------------

// An RFC 9110 token (method names, header names).
bool is_http_token(std::string_view s);
// A header value of tab and visible ASCII (0x20 to 0x7E) only.
bool is_safe_header_value(std::string_view v);
// The request target for the engine: "/" prepended unless the path starts with it.
std::string engine_path(std::string_view path_and_query);
// Whether a target may go on the request line: no control bytes, blanks or bytes above 0x7E.
bool is_safe_request_target(std::string_view target);

// The headers of the engine request: host, the bearer token, then the supporter's pairs that pass the filter
// (names lower-cased).
proto::HeaderList engine_request_headers(const proto::HeaderList& supporter, const LocalTarget::Endpoint& target);

// The engine answer's headers for the relay: grouped by name in the order of first appearance, names lower-cased,
// hop-by-hop headers and unsafe values dropped.
proto::HeaderList relay_response_headers(const proto::HeaderList& engine);

// The supporter's request as it goes to the engine, checked before anything is sent.
struct EngineRequest {
    http_client::RequestHead head;
    std::optional<std::uint64_t> length;  // the supporter's content-length; absent: chunked or empty
    bool announce_empty = false;          // an empty body is announced with content-length 0
};

// The method must be a token and the target (engine_path) safe; the headers are engine_request_headers', and all
// their content-length values must be the same decimal number. Fails with "invalid http method" or "build local
// http request" over the cause.
Result<EngineRequest> engine_request(const proto::HttpRequestHead& head, const LocalTarget::Endpoint& target);

// The WebSocket request for the engine: the target (engine_path) must be safe, the bearer token and every offered
// subprotocol safe header values. Fails with "build local ws request" or "failed to parse header value".
Result<websocket::ClientRequest> engine_ws_request(const proto::WsOpenHead& head, const LocalTarget::Endpoint& target);

// A close towards the engine: code and reason, absent for a close without status code.
struct CloseFrame {
    std::uint16_t code = 0;
    std::string reason;
};
// The relay's WsClose payload (absent: empty or unreadable) as the close sent to the engine.
std::optional<CloseFrame> relay_close_to_engine(const std::optional<proto::WsClosePayload>& payload);
// The engine's close as the payload of the WsClose frame for the relay (empty for a close without code).
Bytes engine_close_payload(const std::optional<CloseFrame>& close);

}  // namespace quirn::tunnel::detail
