// The stream forwarders. Engine HTTP requests go through quirn::http_client, WebSocket streams through
// quirn::websocket.
#include "quirn/tunnel/stream_forward.hpp"

#include "quirn/base/async/task.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/proto/helpers.hpp"
#include "quirn/net/http_client.hpp"
#include "quirn/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

namespace quirn::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using http_client::Connection;
using proto::Frame;
using proto::FrameKind;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdleExpiry = std::chrono::seconds(90);
constexpr auto kCloseGrace = std::chrono::seconds(5);

// The io_context executor behind `ex`.
asio::any_io_executor io_executor(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
    return ex;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Frame text_frame(FrameKind kind, std::uint32_t id, std::string_view text) {
    return Frame{kind, id, Bytes::copy_of(text)};
}

}  // namespace

// Engine HTTP client -----------------------------------------------------------------------------

class EngineHttpClient {
public:
    explicit EngineHttpClient(asio::any_io_executor ex) : ex_(io_executor(ex)) {}

    const asio::any_io_executor& executor() const { return ex_; }

    // An idle connection to `port` that can take a request; one that the engine closed (or that holds unexpected
    // bytes) is dropped.
    std::optional<Connection> take_idle(std::uint16_t port) {
        std::vector<Connection> stale;
        std::optional<Connection> found;
        {
            std::lock_guard lock(mutex_);
            prune_locked(stale);
            auto it = idle_.find(port);
            while (it != idle_.end() && !it->second.empty() && !found) {
                Idle entry = std::move(it->second.back());
                it->second.pop_back();
                if (entry.connection.still_usable()) found.emplace(std::move(entry.connection));
                else stale.push_back(std::move(entry.connection));
            }
        }
        return found;
    }

    void put_idle(std::uint16_t port, Connection c) {
        std::vector<Connection> stale;
        std::lock_guard lock(mutex_);
        prune_locked(stale);
        idle_[port].push_back(Idle{std::move(c), std::chrono::steady_clock::now()});
    }

    std::size_t idle_count() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [port, list] : idle_) n += list.size();
        return n;
    }

private:
    struct Idle {
        Connection connection;
        std::chrono::steady_clock::time_point since;
    };

    void prune_locked(std::vector<Connection>& stale) {
        const auto limit = std::chrono::steady_clock::now() - kIdleExpiry;
        for (auto it = idle_.begin(); it != idle_.end();) {
            auto& list = it->second;
            while (!list.empty() && list.front().since < limit) {
                stale.push_back(std::move(list.front().connection));
                list.pop_front();
            }
            it = list.empty() ? idle_.erase(it) : std::next(it);
        }
    }

    asio::any_io_executor ex_;
    mutable std::mutex mutex_;
    std::map<std::uint16_t, std::deque<Idle>> idle_;  // oldest first
};

std::shared_ptr<EngineHttpClient> make_engine_http_client(const asio::any_io_executor& ex) {
    return std::make_shared<EngineHttpClient>(ex);
}

std::size_t idle_connections(const EngineHttpClient& client) { return client.idle_count(); }

// Helpers ----------------------------------------------------------------------------------------

bool is_http_token(std::string_view s) {
    if (s.empty()) return false;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
    }
    return true;
}

bool is_safe_header_value(std::string_view v) {
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string engine_path(std::string_view path_and_query) {
    if (!path_and_query.empty() && path_and_query.front() == '/') return std::string(path_and_query);
    return "/" + std::string(path_and_query);
}

bool is_safe_request_target(std::string_view target) {
    for (const char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c > 0x7E) return false;
    }
    return !target.empty();
}

proto::HeaderList engine_request_headers(const proto::HeaderList& supporter, const LocalTarget::Endpoint& target) {
    proto::HeaderList out;
    out.emplace_back("host", "127.0.0.1:" + std::to_string(target.port));
    if (target.password) out.emplace_back("authorization", "Bearer " + *target.password);
    for (const auto& [name, value] : supporter) {
        if (proto::is_hop_by_hop_header(name)) continue;
        if (iequals(name, "authorization") || iequals(name, "origin") || iequals(name, "host")) continue;
        if (!is_http_token(name) || !is_safe_header_value(value)) continue;
        out.emplace_back(to_lower(name), value);
    }
    return out;
}

proto::HeaderList relay_response_headers(const proto::HeaderList& engine) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& [name, value] : engine) {
        std::string key = to_lower(name);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        if (it == groups.end()) {
            groups.emplace_back(std::move(key), std::vector<std::string>{});
            it = std::prev(groups.end());
        }
        it->second.push_back(value);
    }
    proto::HeaderList out;
    for (auto& [name, values] : groups) {
        if (proto::is_hop_by_hop_header(name)) continue;
        for (auto& v : values) {
            if (is_safe_header_value(v)) out.emplace_back(name, std::move(v));
        }
    }
    return out;
}

std::optional<CloseFrame> relay_close_to_engine(const std::optional<proto::WsClosePayload>& payload) {
    if (!payload) return std::nullopt;
    return CloseFrame{payload->code, payload->reason};
}

Bytes engine_close_payload(const std::optional<CloseFrame>& close) {
    if (!close) return Bytes();
    const proto::WsClosePayload payload{close->code, close->reason};
    return Bytes::from(json::write(payload));
}

// HTTP streams -----------------------------------------------------------------------------------

namespace {

struct WriteOutcome {
    bool reusable = false;  // the request went out completely and framed as announced
};

bool method_without_body(std::string_view m) {
    return m == "GET" || m == "HEAD" || m == "DELETE" || m == "OPTIONS" || m == "TRACE" || m == "CONNECT";
}

// The content-length the supporter announced; an error when its values disagree or are no number.
Result<std::optional<std::uint64_t>> announced_length(const proto::HeaderList& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        std::string_view v = value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) {
            return Error("invalid content-length");
        }
        const std::uint64_t n = std::stoull(std::string(v));
        if (length && *length != n) return Error("conflicting content-length");
        length = n;
    }
    return length;
}

// Writes the request head and streams its body from the queue. Runs beside the response reader on the same
// strand and connection.
asio::awaitable<WriteOutcome> write_request(std::shared_ptr<Connection> conn, http_client::RequestHead head,
                                            bool announce_empty, std::optional<std::uint64_t> length,
                                            async::MpscReceiver<BodyItem> body) {
    WriteOutcome result;
    Connection& c = *conn;
    if (!length) {
        // Without a declared length the first chunk decides: none at all gives an empty body, else chunked.
        std::optional<Bytes> first;
        for (;;) {
            auto item = co_await body.recv();
            if (!item) break;
            if (!*item) {
                c.shutdown_send();
                co_return result;
            }
            if ((*item)->empty()) continue;
            first = std::move(**item);
            break;
        }
        if (first) head.headers.emplace_back("transfer-encoding", "chunked");
        else if (announce_empty) head.headers.emplace_back("content-length", "0");
        auto written = co_await c.write_head(head);
        if (!written) co_return result;
        if (!first) {
            result.reusable = true;
            co_return result;
        }
        written = co_await c.write_chunk(first->span());
        if (!written) co_return result;
        for (;;) {
            auto item = co_await body.recv();
            if (!item) break;
            if (!*item) {
                c.shutdown_send();
                co_return result;
            }
            if ((*item)->empty()) continue;  // an empty chunk would end the body
            written = co_await c.write_chunk((*item)->span());
            if (!written) co_return result;
        }
        written = co_await c.write_last_chunk();
        if (!written) co_return result;
        result.reusable = true;
        co_return result;
    }

    auto written = co_await c.write_head(head);
    if (!written) co_return result;
    std::uint64_t left = *length;
    bool consistent = true;
    for (;;) {
        auto item = co_await body.recv();
        if (!item) break;
        if (!*item) {
            consistent = false;
            break;
        }
        const Bytes& chunk = **item;
        if (chunk.empty()) continue;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
        written = co_await c.write_body(chunk.span().first(n));
        if (!written) co_return result;
        left -= n;
        if (n < chunk.size()) {
            // More than announced: the rest is never sent, it would be read as the next request.
            consistent = false;
            break;
        }
    }
    if (left != 0) {
        // Less than announced: the engine would wait for the rest, so it is told that nothing more comes.
        c.shutdown_send();
        consistent = false;
    }
    result.reusable = consistent;
    co_return result;
}

// The request writer, run beside the response reader; cancelled when the exchange ends first.
struct WriterRun {
    explicit WriterRun(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::cancellation_signal signal;
    asio::steady_timer wake;
    bool done = false;
    WriteOutcome outcome;
};

// Cancels a writer that is still running when the exchange ends (also by cancellation of the stream).
struct WriterGuard {
    WriterGuard(std::shared_ptr<WriterRun> r, std::shared_ptr<Connection> c) : run(std::move(r)), conn(std::move(c)) {}
    std::shared_ptr<WriterRun> run;
    std::shared_ptr<Connection> conn;
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;
    ~WriterGuard() {
        if (run && !run->done) {
            run->signal.emit(asio::cancellation_type::terminal);
            conn->close();
        }
    }
};

asio::awaitable<void> wait_writer(WriterRun& run) {
    while (!run.done) {
        auto [ec] = co_await run.wake.async_wait(kTuple);
        (void)ec;
    }
}

asio::awaitable<Result<std::shared_ptr<Connection>>> engine_connection(EngineHttpClient& client,
                                                                        std::uint16_t port) {
    if (auto idle = client.take_idle(port)) co_return std::make_shared<Connection>(std::move(*idle));
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto connected = co_await Connection::connect(client.executor(), endpoint);
    if (!connected) co_return std::move(connected).error();
    co_return std::make_shared<Connection>(std::move(*connected));
}

}  // namespace

namespace {

// The engine connection of an exchange, so that an abort can cut it off even while a read is under way.
struct Exchange {
    std::shared_ptr<Connection> conn;
    bool aborted = false;

    void cut_off() {
        aborted = true;
        if (conn) conn->close();
    }
};

asio::awaitable<Result<void>> forward_http(std::uint32_t stream_id, proto::HttpRequestHead head,
                                           LocalTarget::Endpoint target, std::shared_ptr<EngineHttpClient> client,
                                           async::MpscReceiver<BodyItem> body, async::MpscSender<Frame> out,
                                           std::shared_ptr<Exchange> exchange) {
    if (!is_http_token(head.method)) {
        co_return Error::with_cause("invalid http method", Error("invalid method token"));
    }
    const std::string path = engine_path(head.path_and_query);
    if (!is_safe_request_target(path)) {
        co_return Error::with_cause("build local http request", Error("invalid uri character"));
    }
    const proto::HeaderList headers = engine_request_headers(head.headers, target);
    if (target.password && !is_safe_header_value(headers[1].second)) {
        co_return Error::with_cause("build local http request", Error("invalid header value"));
    }
    auto length = announced_length(headers);
    if (!length) co_return std::move(length).error().context("build local http request");
    if (!client) co_return Error::with_cause("local telk http request failed", Error("no engine http client"));

    http_client::RequestHead request{head.method, path, headers};

    auto connected = co_await engine_connection(*client, target.port);
    if (!connected) co_return std::move(connected).error().context("local telk http request failed");
    auto conn = std::move(*connected);
    if (exchange->aborted) co_return Error("aborted");
    exchange->conn = conn;

    const auto ex = co_await asio::this_coro::executor;
    auto run = std::make_shared<WriterRun>(ex);
    WriterGuard guard(run, conn);
    auto writer = write_request(conn, std::move(request), !method_without_body(head.method), *length,
                                std::move(body));
    asio::co_spawn(ex, std::move(writer),
                   asio::bind_cancellation_slot(run->signal.slot(), [run](std::exception_ptr, WriteOutcome o) {
                       run->done = true;
                       run->outcome = o;
                       run->wake.cancel();
                   }));

    // The answer's head; interim 1xx answers are read past.
    auto engine_head = co_await conn->read_head(head.method == "HEAD");
    if (!engine_head) co_return std::move(engine_head).error().context("local telk http request failed");

    proto::HttpResponseHead answer;
    answer.status = static_cast<std::uint16_t>(engine_head->status);
    answer.headers = relay_response_headers(engine_head->headers);
    auto head_frame = Frame::json(FrameKind::HttpResponse, stream_id, answer);
    if (!head_frame) co_return std::move(head_frame).error();
    auto head_sent = co_await out.send(std::move(*head_frame));
    if (!head_sent) co_return Error::with_cause("tunnel closed before response head", head_sent.error());

    for (;;) {
        auto piece = co_await conn->read_body_piece();
        if (!piece) co_return std::move(piece).error().context("read local http response chunk");
        if (!*piece) break;
        Frame data{FrameKind::Data, stream_id, std::move(**piece)};
        auto sent = co_await out.send(std::move(data));
        if (!sent) co_return Error::with_cause("tunnel closed during response body", sent.error());
    }

    // The connection goes back to the pool only after a clean exchange in both directions.
    if (!run->done) {
        run->signal.emit(asio::cancellation_type::terminal);
        co_await wait_writer(*run);
        conn->close();
    } else if (conn->answer_allows_reuse() && run->outcome.reusable) {
        client->put_idle(target.port, std::move(*conn));
    } else {
        conn->close();
    }

    Frame end{FrameKind::End, stream_id, Bytes()};
    auto end_sent = co_await out.send(std::move(end));
    if (!end_sent) co_return Error::with_cause("tunnel closed before stream end", end_sent.error());
    co_return ok();
}

}  // namespace

asio::awaitable<Result<void>> forward_local_http(std::uint32_t stream_id, proto::HttpRequestHead head,
                                                 LocalTarget::Endpoint target,
                                                 std::shared_ptr<EngineHttpClient> client,
                                                 async::MpscReceiver<BodyItem> body,
                                                 async::MpscSender<Frame> out) {
    co_return co_await forward_http(stream_id, std::move(head), std::move(target), std::move(client), std::move(body),
                                    std::move(out), std::make_shared<Exchange>());
}

namespace {

// Ends only when the relay gave the stream up; the engine connection is cut off at once.
asio::awaitable<void> aborted(async::WatchReceiver<bool> rx, std::shared_ptr<Exchange> exchange) {
    for (;;) {
        if (rx.get()) {
            exchange->cut_off();
            co_return;
        }
        const bool alive = co_await rx.changed();
        if (!alive) break;
    }
    // The entry went without an abort (the request body ended normally): nothing more to wait for.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> run_http_stream(std::uint32_t stream_id, proto::HttpRequestHead head,
                                      LocalTarget::Endpoint target, std::shared_ptr<EngineHttpClient> client,
                                      async::MpscReceiver<BodyItem> body, async::MpscSender<Frame> out,
                                      std::shared_ptr<StreamTable> streams, std::uint64_t generation,
                                      async::WatchReceiver<bool> abort_rx) {
    using namespace asio::experimental::awaitable_operators;
    // Both run on this task's strand and share the exchange.
    auto exchange = std::make_shared<Exchange>();
    auto forward = forward_http(stream_id, std::move(head), std::move(target), std::move(client), std::move(body),
                                out, exchange);
    auto gave_up = aborted(std::move(abort_rx), exchange);
    auto race = std::move(forward) || std::move(gave_up);
    auto outcome = co_await std::move(race);
    streams->remove_if_generation(stream_id, generation);
    if (outcome.index() != 0) co_return;  // the relay ended the stream: nothing more goes to it
    auto& result = std::get<0>(outcome);
    if (result) co_return;
    const std::string err = result.error().outermost();
    spdlog::debug("local http forward failed stream_id={} err={}", stream_id, err);
    auto failure = text_frame(FrameKind::StreamError, stream_id, err);
    co_await out.send(std::move(failure));
}

}  // namespace

void spawn_local_http_proxy(const asio::any_io_executor& ex, std::uint32_t stream_id, proto::HttpRequestHead head,
                            LocalTarget::Endpoint target, std::shared_ptr<EngineHttpClient> client,
                            async::MpscSender<Frame> out, std::shared_ptr<StreamTable> streams) {
    auto [body_tx, body_rx] = async::make_mpsc<BodyItem>(kHttpBodyQueueCapacity);
    auto abort = std::make_shared<StreamAbort>();
    auto abort_rx = abort->subscribe();
    const std::uint64_t generation = streams->insert(stream_id, LocalStreamSink::Http{std::move(body_tx), abort});
    async::spawn_detached(io_executor(ex),
                          run_http_stream(stream_id, std::move(head), std::move(target), std::move(client),
                                          std::move(body_rx), std::move(out), std::move(streams), generation,
                                          std::move(abort_rx)));
}

// WebSocket streams ------------------------------------------------------------------------------

namespace {

struct WsShared {
    std::atomic<bool> relay_gone{false};  // the relay ended the stream: nothing more goes to it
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

Result<websocket::ClientRequest> engine_ws_request(const proto::WsOpenHead& head,
                                                   const LocalTarget::Endpoint& target) {
    websocket::ClientRequest request;
    request.target = engine_path(head.path_and_query);
    if (!is_safe_request_target(request.target)) {
        return Error::with_cause("build local ws request", Error("invalid uri character"));
    }
    request.host = "127.0.0.1:" + std::to_string(target.port);
    if (target.password) {
        std::string value = "Bearer " + *target.password;
        if (!is_safe_header_value(value)) return Error("failed to parse header value");
        request.headers.emplace_back("authorization", std::move(value));
    }
    for (const auto& p : head.subprotocols) {
        if (!is_safe_header_value(p)) return Error("failed to parse header value");
    }
    request.subprotocols = head.subprotocols;
    return request;
}

// The subprotocol the engine chose; an error when it chose one that was not offered, or none when one was asked.
Result<std::optional<std::string>> chosen_subprotocol(const websocket::HandshakeResponse& response,
                                                      const std::vector<std::string>& offered) {
    std::optional<std::string> chosen;
    for (const auto& [name, value] : response.headers) {
        if (iequals(name, "sec-websocket-protocol")) {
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

}  // namespace

asio::awaitable<Result<void>> forward_local_ws(std::uint32_t stream_id, proto::WsOpenHead head,
                                               LocalTarget::Endpoint target, async::MpscReceiver<WsMessage> rx,
                                               async::MpscSender<Frame> out) {
    auto request = engine_ws_request(head, target);
    if (!request) co_return std::move(request).error();

    const auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(websocket::fresh_strand(ex));
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), target.port);
    auto [cec] = co_await sock.async_connect(endpoint, kTuple);
    if (cec) co_return Error::with_cause("failed to connect local telk websocket", Error(cec.message()));
    http_client::set_socket_options(sock);
    auto connecting = websocket::connect(std::move(sock), std::nullopt, std::move(*request), websocket::Limits{});
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::move(connected).error().context("failed to connect local telk websocket");
    auto sub = chosen_subprotocol(connected->response, head.subprotocols);
    if (!sub) co_return std::move(sub).error().context("failed to connect local telk websocket");

    const proto::WsOpenedHead opened{*sub};
    auto opened_frame = Frame::json(FrameKind::WsOpened, stream_id, opened);
    if (!opened_frame) co_return std::move(opened_frame).error();
    auto opened_sent = co_await out.send(std::move(*opened_frame));
    if (!opened_sent) co_return Error::with_cause("tunnel closed before WsOpened", opened_sent.error());

    auto shared = std::make_shared<WsShared>();
    websocket::Receiver engine = std::move(connected->connection.receiver);
    auto writer = async::Task::spawn(io_executor(ex), ws_writer(std::move(connected->connection.sender),
                                                                std::move(rx), shared));

    for (;;) {
        auto m = co_await engine.recv();
        std::optional<Frame> frame;
        bool stop = false;
        if (!m) {
            frame = text_frame(FrameKind::StreamError, stream_id, m.error().outermost());
            stop = true;
        } else if (!*m) {
            // A stream that ends without a close would leave the supporter's socket waiting.
            frame = text_frame(FrameKind::StreamError, stream_id, "local telk websocket ended without close");
            stop = true;
        } else {
            auto& msg = **m;
            switch (msg.kind) {
                case websocket::MessageKind::Text:
                    frame = Frame{FrameKind::WsText, stream_id, std::move(msg.data)};
                    break;
                case websocket::MessageKind::Binary:
                    frame = Frame{FrameKind::WsBinary, stream_id, std::move(msg.data)};
                    break;
                case websocket::MessageKind::Close: {
                    std::optional<CloseFrame> close;
                    if (msg.close_code) close = CloseFrame{*msg.close_code, std::string(msg.data.view())};
                    frame = Frame{FrameKind::WsClose, stream_id, engine_close_payload(close)};
                    stop = true;
                    break;
                }
            }
        }
        if (frame && !shared->relay_gone) {
            auto sent = co_await out.send(std::move(*frame));
            if (!sent) stop = true;
        }
        if (stop) break;
    }
    writer.abort();
    co_return ok();
}

namespace {

asio::awaitable<void> run_ws_stream(std::uint32_t stream_id, proto::WsOpenHead head, LocalTarget::Endpoint target,
                                    async::MpscReceiver<WsMessage> rx, async::MpscSender<Frame> out,
                                    std::shared_ptr<StreamTable> streams, std::uint64_t generation) {
    auto result = co_await forward_local_ws(stream_id, std::move(head), std::move(target), std::move(rx), out);
    streams->remove_if_generation(stream_id, generation);
    if (result) co_return;
    const std::string err = result.error().outermost();
    spdlog::debug("local ws forward failed stream_id={} err={}", stream_id, err);
    auto failure = text_frame(FrameKind::StreamError, stream_id, err);
    co_await out.send(std::move(failure));
}

}  // namespace

void spawn_local_ws_proxy(const asio::any_io_executor& ex, std::uint32_t stream_id, proto::WsOpenHead head,
                          LocalTarget::Endpoint target, async::MpscSender<Frame> out,
                          std::shared_ptr<StreamTable> streams) {
    auto [tx, rx] = async::make_mpsc<WsMessage>(kWsMessageQueueCapacity);
    const std::uint64_t generation = streams->insert(stream_id, LocalStreamSink::Ws{std::move(tx)});
    async::spawn_detached(io_executor(ex), run_ws_stream(stream_id, std::move(head), std::move(target),
                                                         std::move(rx), std::move(out), std::move(streams),
                                                         generation));
}

}  // namespace quirn::tunnel
