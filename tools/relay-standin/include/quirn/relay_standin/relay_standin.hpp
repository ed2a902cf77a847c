// A stand-in for the relay server on loopback: accepts the client's tunnel WebSocket (plain or TLS), checks its
// `register`, answers `registered` (or misbehaves on request), records every frame the client sends and sends
// whatever control message or frame a test asks for. It runs on a thread of its own; every member may be called
// from any thread except the callbacks' own.
//
// Supporter gateway: a second loopback listener (plain HTTP, a thread of its own) that plays the relay's supporter
// side. Every HTTP request and WebSocket upgrade under the newest registered session's viewer path becomes one
// tunnel stream to that client (HttpHead/Data/End, WsOpen/WsText/WsBinary/WsClose), the path with the viewer
// prefix cut off; the client's answers go back to the supporter. So curl, a benchmark or a headless browser can
// act as the supporter:
//
//   auto relay = RelayStandin::start({.gateway = true});            // or relay->start_gateway() later
//   ... start the client's tunnel against relay->http_url() and wait until it is registered ...
//   std::string base = *relay->gateway_base_url();                   // "http://127.0.0.1:PORT/s/123456789/"
//   GET base + "api/info" reaches the engine as GET /api/info; base + "ws" opens the engine's /ws.
//
// Update server: plain HTTP GET requests on the stand-in's own port (over TLS when it runs with TLS) are answered
// from a table of paths that tests fill (set_http_answer, set_update_manifest): the signed manifest at kUpdatePath,
// package files at paths of the test's choosing, each with its faults (status, framing, a cut body, a slow drip, an
// endless body, redirects). Every request and how its answer ended (the client closing early included) is recorded.
//
// Answers of the gateway itself: 503 while no client is registered, 308 from the bare viewer path to the path with
// "/", 404 outside the session's path, 502 (text "stream error: ...") when the client answers a stream with
// StreamError or no client is connected. Stream ids of the gateway start at 0x40000000, apart from those a test
// picks for send_frame(). A StreamError after the answer's head cuts the supporter's connection off.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/proto/control.hpp"
#include "quirn/proto/frame.hpp"
#include "quirn/relay_standin/test_pki.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirn::relay_standin {

// How the stand-in answers a `register`.
enum class RegisterReply : std::uint8_t {
    Registered,           // `registered` (reattached when the reconnect pair matches a known session)
    Error,                // `error` with the configured message
    HeartbeatAck,         // `heartbeat_ack` with ts_ms 7
    RegisteredOnStream1,  // `registered` in a Control frame on stream 1
    DataFrame,            // a Data frame on stream 1
    TextMessage,          // a text WebSocket message
    Undecodable,          // a binary message too short to be a frame
    BadJson,              // a Control frame whose payload is no control message
    Terminate,            // `terminate`
    Silence,              // nothing at all
    Close,                // a WebSocket close message
    Reset,                // a TCP reset
};

struct Options {
    bool tls = false;
    // The server certificate for TLS; a new loopback authority is made when absent.
    std::optional<TestPki> pki;
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    std::string viewer_path_prefix = "/s/";
    std::uint64_t ttl_secs = 3600;
    std::string error_message = "registration rejected";
    bool answer_heartbeats = true;  // `heartbeat_ack` for every heartbeat
    // Called on the stand-in's thread for every frame it receives.
    std::function<void(std::size_t connection, const proto::Frame&)> on_frame;
    // Called on the stand-in's thread for every TCP connection it accepts, refused ones included.
    std::function<void()> on_accept;
    // Called on the stand-in's thread for each WebSocket connection that opens (1-based index) and ends.
    std::function<void(std::size_t connection, bool open)> on_connection;
    // Called on the stand-in's thread after each `registered` answer went out.
    std::function<void(const proto::msg::Registered&)> on_registered;
    // Called on the stand-in's thread for each plain HTTP request (update server) with its answer's status.
    std::function<void(const std::string& method, const std::string& target, unsigned status)> on_http_request;
    // Keep non-control frames in received() (a benchmark turns it off to keep memory flat).
    bool record_stream_frames = true;
    // Start the supporter gateway with the stand-in, on `gateway_port` (0: a free port).
    bool gateway = false;
    std::uint16_t gateway_port = 0;
};

// Update server: plain HTTP requests on the stand-in's own port (plain or TLS, as the relay's HTTP(S) base serves
// them), one request per connection. Every path answers 404 until a test sets an answer for it; the manifest is
// served at kUpdatePath, package files at paths of the test's choosing.
inline constexpr const char* kUpdatePath = "/api/client/update";

enum class HttpFraming : std::uint8_t {
    ContentLength,   // "Content-Length" announces the whole body
    Chunked,         // "Transfer-Encoding: chunked"
    CloseDelimited,  // neither: the body ends with the connection
};

struct HttpAnswer {
    unsigned status = 200;
    std::string body;
    HttpFraming framing = HttpFraming::ContentLength;
    // Further headers in order, e.g. {"Location", "/elsewhere"} or {"Set-Cookie", "a=b"}.
    std::vector<std::pair<std::string, std::string>> headers;
    // Close the connection after this many body bytes (the head still announces the whole body).
    std::optional<std::size_t> cut_after;
    // The body in pieces of `piece_size` bytes (0: at once) with `pause` before each piece after the first.
    std::size_t piece_size = 0;
    std::chrono::milliseconds pause{0};
    // After the body, `body` again and again until the peer goes (announced chunked unless close-delimited).
    bool endless = false;

    static HttpAnswer redirect(std::string location, unsigned status = 302) {
        HttpAnswer a;
        a.status = status;
        a.headers.emplace_back("Location", std::move(location));
        return a;
    }
};

// How the answer to a plain request ended.
enum class HttpOutcome : std::uint8_t {
    Pending,   // still being written
    Complete,  // written whole
    Cut,       // closed early on purpose (cut_after)
    PeerGone,  // a write failed: the client closed the connection
};

struct HttpRequestSeen {
    std::string method;
    std::string target;
    unsigned version = 11;  // 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;
    HttpOutcome outcome = HttpOutcome::Pending;

    // The first value of a header (case-insensitive name), nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
};

struct Received {
    std::size_t connection = 0;  // 1-based index of the WebSocket connection
    std::chrono::steady_clock::time_point at;
    proto::Frame frame;
    std::optional<proto::ControlMsg> control;  // Control frames that read as a message
};

class RelayStandin {
public:
    static Result<std::unique_ptr<RelayStandin>> start(Options options = {});
    RelayStandin(const RelayStandin&) = delete;
    RelayStandin& operator=(const RelayStandin&) = delete;
    ~RelayStandin();

    std::uint16_t port() const;
    // "http://HOST:PORT" or "https://HOST:PORT" (the client turns it into the tunnel URL); `host` as a URL writes
    // it, e.g. "[::ffff:127.0.0.1]", an address of this loopback listener that proxy exclusion does not know.
    std::string http_url(const std::string& host = "127.0.0.1") const;
    // The authority's certificate that a client must trust (TLS only).
    const std::string& ca_pem() const;

    // Behaviour --------------------------------------------------------------------------------
    void set_register_reply(RegisterReply reply);       // for every later registration
    void push_register_reply(RegisterReply reply);      // for the next registration only (queued)
    void set_error_message(std::string message);
    void set_register_delay(std::chrono::milliseconds delay);  // wait this long before answering a `register`
    void set_refuse_connections(bool refuse);           // reset every new TCP connection at once
    // Stops (or resumes) taking messages from the open connections. What the connection's reader has read ahead
    // (at most a few messages) stays in memory; the rest waits in the socket and then at the client.
    void set_stop_reading(bool stop);
    // While reading is stopped: lets the connections take `messages` more messages (added to what is left of
    // earlier allowances), so a test reads at a pace of its own. Each message taken is reported to on_frame.
    void allow_reads(std::size_t messages);

    // Observation ------------------------------------------------------------------------------
    std::vector<Received> received() const;
    std::vector<proto::ControlMsg> controls() const;    // every control message received, in order
    std::vector<proto::msg::Register> registers() const;
    std::vector<std::chrono::steady_clock::time_point> attempt_times() const;  // TCP connections accepted
    std::size_t ws_connections() const;
    // The code of every close message a client sent (nullopt for one without a code), in order.
    std::vector<std::optional<std::uint16_t>> close_codes() const;
    std::optional<proto::msg::Registered> last_registered() const;
    // Waits until `pred` holds (checked after every event) or `timeout` passed; whether it holds.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
    // Waits for the n-th control message of type `type` (1-based); whether it arrived.
    bool wait_for_control(std::string_view type, std::size_t n, std::chrono::milliseconds timeout) const;

    // Update server ----------------------------------------------------------------------------
    void set_http_answer(std::string path, HttpAnswer answer);  // for GET `path` (query ignored)
    void set_update_manifest(std::string body);                 // 200 with these bytes at kUpdatePath
    std::vector<HttpRequestSeen> http_requests() const;         // every plain request, in arrival order

    // Supporter gateway ------------------------------------------------------------------------
    // Starts it on 127.0.0.1 (port 0: a free one) unless it runs already; its port.
    Result<std::uint16_t> start_gateway(std::uint16_t port = 0);
    std::uint16_t gateway_port() const;  // 0 while it is not started
    // "http://127.0.0.1:PORT/<viewer path>/" of the newest registered session; nullopt before the first
    // registration or without a gateway.
    std::optional<std::string> gateway_base_url() const;
    // Gateway streams that are open right now.
    std::size_t gateway_streams() const;

    // Acting on the newest registered connection; false when none is open ----------------------
    bool send(const proto::ControlMsg& msg);
    // Waits at most `within` for the frame to be written (false past it; the write goes on).
    bool send_frame(const proto::Frame& frame, std::chrono::milliseconds within = std::chrono::seconds(60));
    bool send_text(std::string text);
    bool close_connection();  // a WebSocket close message
    bool reset_connection();  // a TCP reset

private:
    struct State;
    explicit RelayStandin(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

}  // namespace quirn::relay_standin
