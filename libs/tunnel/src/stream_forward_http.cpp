// HTTP streams: the pooled engine HTTP client and the forwarder of one supporter request.
#include "stream_forward_detail.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/base/text.hpp"
#include "quirn/net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

namespace quirn::tunnel::detail {

using tcp = asio::ip::tcp;
using async::base_executor;
using http_client::Connection;

namespace {

constexpr auto kIdleExpiry = std::chrono::seconds(90);

}  // namespace

// Engine HTTP client -----------------------------------------------------------------------------

class EngineHttpClient {
public:
    explicit EngineHttpClient(asio::any_io_executor ex) : ex_(base_executor(ex)) {}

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

// The request ------------------------------------------------------------------------------------

namespace {

struct WriteOutcome {
    bool reusable = false;  // the request went out completely and framed as announced
};

// The engine connection of an exchange, so that an abort can cut it off even while a read is under way, and when
// the exchange last moved (the stream started, the engine took a body piece) until the answer head came.
struct Exchange {
    std::shared_ptr<Connection> conn;
    bool aborted = false;
    bool answered = false;
    std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();

    void cut_off() {
        aborted = true;
        if (conn) conn->close();
    }
};

// The next item of the request body; taking one counts as the exchange moving.
asio::awaitable<std::optional<BodyItem>> next_piece(async::MpscReceiver<BodyItem>& body, Exchange& exchange) {
    auto item = co_await body.recv();
    exchange.moved = std::chrono::steady_clock::now();
    co_return item;
}

// The next non-empty piece of the request body (empty ones are passed over: an empty chunk would end a chunked
// body); nullopt once the body ended, or the error that ended it.
asio::awaitable<Result<std::optional<Bytes>>> next_chunk(async::MpscReceiver<BodyItem>& body, Exchange& exchange) {
    for (;;) {
        auto item = co_await next_piece(body, exchange);
        if (!item) co_return std::optional<Bytes>();
        if (!*item) co_return std::move(*item).error();
        if ((*item)->empty()) continue;
        co_return std::optional<Bytes>(std::move(**item));
    }
}

// Without a declared length the first chunk decides: none at all gives an empty body, else chunked.
asio::awaitable<WriteOutcome> write_unsized(Connection& c, EngineRequest& request,
                                            async::MpscReceiver<BodyItem>& body, Exchange& exchange) {
    WriteOutcome result;
    auto first = co_await next_chunk(body, exchange);
    if (!first) {
        c.shutdown_send();
        co_return result;
    }
    if (*first) request.head.headers.emplace_back("transfer-encoding", "chunked");
    else if (request.announce_empty) request.head.headers.emplace_back("content-length", "0");
    auto written = co_await c.write_head(request.head);
    if (!written) co_return result;
    if (!*first) {
        result.reusable = true;
        co_return result;
    }
    written = co_await c.write_chunk((*first)->span());
    if (!written) co_return result;
    for (;;) {
        auto chunk = co_await next_chunk(body, exchange);
        if (!chunk) {
            c.shutdown_send();
            co_return result;
        }
        if (!*chunk) break;
        written = co_await c.write_chunk((*chunk)->span());
        if (!written) co_return result;
    }
    written = co_await c.write_last_chunk();
    result.reusable = written.has_value();
    co_return result;
}

// A body of announced length: more than that is never sent, less leaves the connection unfit for reuse.
asio::awaitable<WriteOutcome> write_sized(Connection& c, EngineRequest& request, async::MpscReceiver<BodyItem>& body,
                                          Exchange& exchange) {
    WriteOutcome result;
    auto written = co_await c.write_head(request.head);
    if (!written) co_return result;
    std::uint64_t left = *request.length;
    bool consistent = true;
    for (;;) {
        auto item = co_await next_chunk(body, exchange);
        if (!item) {
            consistent = false;
            break;
        }
        if (!*item) break;
        const Bytes& chunk = **item;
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

// Writes the request head and streams its body from the queue. Runs beside the response reader on the same
// strand and connection.
asio::awaitable<WriteOutcome> write_request(std::shared_ptr<Connection> conn, EngineRequest request,
                                            async::MpscReceiver<BodyItem> body, std::shared_ptr<Exchange> exchange) {
    WriteOutcome outcome;
    if (request.length) outcome = co_await write_sized(*conn, request, body, *exchange);
    else outcome = co_await write_unsized(*conn, request, body, *exchange);
    co_return outcome;
}

// The request writer, run beside the response reader; cancelled when the exchange ends first.
struct WriterRun {
    explicit WriterRun(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::cancellation_signal signal;
    asio::steady_timer wake;
    bool done = false;
    WriteOutcome outcome;
};

std::shared_ptr<WriterRun> start_writer(const asio::any_io_executor& ex, std::shared_ptr<Connection> conn,
                                        EngineRequest request, async::MpscReceiver<BodyItem> body,
                                        std::shared_ptr<Exchange> exchange) {
    auto run = std::make_shared<WriterRun>(ex);
    auto writer = write_request(std::move(conn), std::move(request), std::move(body), std::move(exchange));
    asio::co_spawn(ex, std::move(writer),
                   asio::bind_cancellation_slot(run->signal.slot(), [run](std::exception_ptr, WriteOutcome o) {
                       run->done = true;
                       run->outcome = o;
                       run->wake.cancel();
                   }));
    return run;
}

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

// The exchange -----------------------------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<Connection>>> engine_connection(EngineHttpClient& client,
                                                                        std::uint16_t port) {
    if (auto idle = client.take_idle(port)) co_return std::make_shared<Connection>(std::move(*idle));
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto connected = co_await Connection::connect(client.executor(), endpoint);
    if (!connected) co_return std::move(connected).error();
    co_return std::make_shared<Connection>(std::move(*connected));
}

// The engine's answer to the relay: HttpResponse with the filtered headers, then non-empty Data frames.
asio::awaitable<Result<void>> forward_answer(std::uint32_t stream_id, Connection& conn, bool head_request,
                                             StreamOut& out, Exchange& exchange) {
    // Interim 1xx answers are read past.
    auto engine_head = co_await conn.read_head(head_request);
    if (!engine_head) co_return std::move(engine_head).error().context("local telk http request failed");
    exchange.answered = true;

    proto::HttpResponseHead answer;
    answer.status = static_cast<std::uint16_t>(engine_head->status);
    answer.headers = relay_response_headers(engine_head->headers);
    auto head_frame = Frame::json(FrameKind::HttpResponse, stream_id, answer);
    if (!head_frame) co_return std::move(head_frame).error();
    auto head_sent = co_await out.send(std::move(*head_frame));
    if (!head_sent) co_return Error::with_cause("tunnel closed before response head", head_sent.error());

    for (;;) {
        auto piece = co_await conn.read_body_piece();
        if (!piece) co_return std::move(piece).error().context("read local http response chunk");
        if (!*piece) break;
        Frame data{FrameKind::Data, stream_id, std::move(**piece)};
        auto sent = co_await out.send(std::move(data));
        if (!sent) co_return Error::with_cause("tunnel closed during response body", sent.error());
    }
    co_return ok();
}

// After the answer: the connection goes back to the pool only after a clean exchange in both directions. A writer
// still running is stopped; it may have sent the whole request already and only not have reported yet (its last
// write's completion can run after the answer's), and then its outcome says so: a stopped one is never reusable.
asio::awaitable<void> settle_connection(EngineHttpClient& client, std::uint16_t port, Connection& conn,
                                        WriterRun& run) {
    if (!run.done) {
        run.signal.emit(asio::cancellation_type::terminal);
        co_await wait_writer(run);
    }
    if (conn.answer_allows_reuse() && run.outcome.reusable) {
        client.put_idle(port, std::move(conn));
    } else {
        conn.close();
    }
}

asio::awaitable<Result<void>> forward_http(std::uint32_t stream_id, proto::HttpRequestHead head,
                                           LocalTarget::Endpoint target, std::shared_ptr<EngineHttpClient> client,
                                           async::MpscReceiver<BodyItem> body, StreamOut& out,
                                           std::shared_ptr<Exchange> exchange) {
    auto request = engine_request(head, target);
    if (!request) co_return std::move(request).error();
    if (!client) co_return Error::with_cause("local telk http request failed", Error("no engine http client"));

    auto connected = co_await engine_connection(*client, target.port);
    if (!connected) co_return std::move(connected).error().context("local telk http request failed");
    auto conn = std::move(*connected);
    if (exchange->aborted) co_return Error("aborted");
    exchange->conn = conn;

    const auto ex = co_await asio::this_coro::executor;
    auto run = start_writer(ex, conn, std::move(*request), std::move(body), exchange);
    WriterGuard guard(run, conn);
    auto answered = co_await forward_answer(stream_id, *conn, head.method == "HEAD", out, *exchange);
    if (!answered) co_return std::move(answered).error();
    co_await settle_connection(*client, target.port, *conn, *run);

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
                                                 OutboundSender out) {
    StreamOut stream_out(std::move(out));
    co_return co_await forward_http(stream_id, std::move(head), std::move(target), std::move(client), std::move(body),
                                    stream_out, std::make_shared<Exchange>());
}

// The stream's task ------------------------------------------------------------------------------

namespace {

// Ends only when the relay gave the stream up; the engine connection is cut off at once.
asio::awaitable<void> aborted(async::WatchReceiver<bool> rx, std::shared_ptr<Exchange> exchange) {
    co_await async::wait_until_not(rx, false);
    if (rx.get()) {
        exchange->cut_off();
        co_return;
    }
    // The entry went without an abort (the request body ended normally): nothing more to wait for.
    co_await async::never();
}

// Ends only when the exchange has not moved for `limit` before the engine's answer head came; the engine
// connection is cut off then.
asio::awaitable<void> answer_overdue(std::shared_ptr<Exchange> exchange, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (exchange->answered) co_await async::never();
        const auto due = exchange->moved + limit;
        if (std::chrono::steady_clock::now() >= due) break;
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(kTuple);
        (void)ec;
    }
    exchange->cut_off();
}

asio::awaitable<void> run_http_stream(std::uint32_t stream_id, proto::HttpRequestHead head,
                                      LocalTarget::Endpoint target, std::shared_ptr<EngineHttpClient> client,
                                      async::MpscReceiver<BodyItem> body, OutboundSender queue,
                                      std::shared_ptr<StreamTable> streams, std::uint64_t generation,
                                      async::WatchReceiver<bool> abort_rx, StreamTiming timing,
                                      std::shared_ptr<QueueBudget> budget) {
    // All run on this task's strand and share the exchange.
    auto exchange = std::make_shared<Exchange>();
    StreamOut out(std::move(queue), std::move(budget));
    auto result = co_await race_stream(
        forward_http(stream_id, std::move(head), std::move(target), std::move(client), std::move(body), out,
                     exchange),
        aborted(std::move(abort_rx), exchange), answer_overdue(exchange, timing.answer_head),
        "no answer from local telk for " + std::to_string(timing.answer_head.count()) + " ms");
    co_await finish_stream("http", stream_id, std::move(result), *streams, generation, out);
}

}  // namespace

void spawn_local_http_proxy(const asio::any_io_executor& ex, std::uint32_t stream_id, proto::HttpRequestHead head,
                            LocalTarget::Endpoint target, std::shared_ptr<EngineHttpClient> client,
                            OutboundSender out, std::shared_ptr<StreamTable> streams,
                            StreamTiming timing, std::shared_ptr<QueueBudget> budget) {
    auto [body_tx, body_rx] = async::make_mpsc<BodyItem>(kHttpBodyQueueCapacity);
    auto abort = std::make_shared<StreamAbort>();
    auto abort_rx = abort->subscribe();
    const std::uint64_t generation = streams->insert(stream_id, LocalStreamSink::Http{std::move(body_tx), abort});
    async::spawn_detached(base_executor(ex),
                          run_http_stream(stream_id, std::move(head), std::move(target), std::move(client),
                                          std::move(body_rx), std::move(out), std::move(streams), generation,
                                          std::move(abort_rx), timing, std::move(budget)));
}

}  // namespace quirn::tunnel::detail
