// The supporter's HTTP and WebSocket streams, frame by frame through the dispatch, against the stand-in engine.
#include "engine_standin.hpp"
#include "tunnel_harness.hpp"

#include "quirn/base/async/timeout.hpp"
#include "quirn/proto/helpers.hpp"
#include "quirn/testing/processes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <map>
#include <thread>

namespace quirn::tunnel::test {
namespace {

using proto::Frame;
using proto::FrameKind;
using quirn::test::Echo;
using quirn::test::StandinEngine;
using quirn::test::kStandinPassword;
using quirn::test::run_async;
using quirn::test::SilentEngine;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Frame frame(FrameKind kind, std::uint32_t id, std::string_view payload = {}) {
    return Frame{kind, id, Bytes::copy_of(payload)};
}

template <class T>
Frame json_frame(FrameKind kind, std::uint32_t id, const T& record) {
    return *Frame::json(kind, id, record);
}

proto::HttpRequestHead request(std::string method, std::string path, proto::HeaderList headers = {}) {
    return proto::HttpRequestHead{std::move(method), std::move(path), std::move(headers)};
}

// What the relay received for one stream.
struct StreamAnswer;
bool opened_yet(const StreamAnswer& s);
struct StreamAnswer {
    std::optional<proto::HttpResponseHead> head;
    std::optional<proto::WsOpenedHead> opened;
    std::vector<Frame> frames;  // every frame, in order
    std::string body;           // Data payloads joined
    bool empty_data = false;    // a Data frame without payload was sent
    bool ended = false;         // End
    std::optional<std::string> error;  // StreamError text

    std::vector<FrameKind> kinds() const {
        std::vector<FrameKind> out;
        for (const auto& f : frames) out.push_back(f.kind);
        return out;
    }
};

bool opened_yet(const StreamAnswer& s) { return s.opened.has_value(); }

class StreamForward : public ::testing::Test {
protected:
    static void SetUpTestSuite() { engine_ = new StandinEngine(); }
    static void TearDownTestSuite() {
        delete engine_;
        engine_ = nullptr;
    }

    StreamForward() {
        auto [tx, rx] = make_outbound_queue(kOutboundQueueCapacity);
        out_rx = std::move(rx);
        std::optional<OutboundSender> out(std::move(tx));
        config = h.config("http://relay.example");
        config.local_target = std::make_shared<LocalTarget>(engine_->port(), kStandinPassword);
        client = make_engine_http_client(h.rt.executor());
        ctx.emplace(DispatchContext{config, h.read_only_tx.subscribe(), snapshot, std::move(*out), streams, client,
                                    h.rt.executor(), nullptr});
    }

    void dispatch(Frame f) { run_async(h.rt, handle_incoming_frame(*ctx, std::move(f))); }

    void open_http(std::uint32_t id, const proto::HttpRequestHead& head, std::vector<std::string> body = {},
                   bool end = true) {
        dispatch(json_frame(FrameKind::HttpHead, id, head));
        for (auto& chunk : body) dispatch(frame(FrameKind::Data, id, chunk));
        if (end) dispatch(frame(FrameKind::End, id));
    }

    void open_ws(std::uint32_t id, std::string path, std::vector<std::string> subprotocols = {}) {
        dispatch(json_frame(FrameKind::WsOpen, id, proto::WsOpenHead{std::move(path), std::move(subprotocols)}));
    }

    // The next frame the relay gets for `id` (frames of other streams are kept for later).
    std::optional<Frame> next(std::uint32_t id, std::chrono::milliseconds limit = kPatience) {
        auto& queue = pending_[id];
        if (!queue.empty()) {
            Frame f = std::move(queue.front());
            queue.erase(queue.begin());
            return f;
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto got = run_async(h.rt, async::with_timeout(out_rx.recv(), std::chrono::milliseconds(200)));
            if (!got || !*got) continue;
            Frame f = std::move(**got);
            if (f.kind == FrameKind::Control) continue;
            if (f.stream_id == id) return f;
            // Kept as a copy: a queued frame holds its stream's share and the connection's bytes until it goes.
            pending_[f.stream_id].push_back(Frame{f.kind, f.stream_id, Bytes::copy_of(f.payload.view())});
        }
        return std::nullopt;
    }

    // Frames for `id` until the stream ends (End, StreamError, WsClose) or `stop` says so.
    StreamAnswer collect(std::uint32_t id, const std::function<bool(const StreamAnswer&)>& stop = {}) {
        StreamAnswer a;
        for (;;) {
            auto f = next(id);
            if (!f) {
                ADD_FAILURE() << "stream " << id << " did not end";
                return a;
            }
            // A copy: a stream's queued frames count against its share of the queue until their payload goes.
            a.frames.push_back(Frame{f->kind, f->stream_id, Bytes::copy_of(f->payload.view())});
            switch (f->kind) {
                case FrameKind::HttpResponse: a.head = *f->decode_json<proto::HttpResponseHead>(); break;
                case FrameKind::WsOpened: a.opened = *f->decode_json<proto::WsOpenedHead>(); break;
                case FrameKind::Data:
                    if (f->payload.empty()) a.empty_data = true;
                    a.body += f->payload.view();
                    break;
                case FrameKind::End: a.ended = true; return a;
                case FrameKind::StreamError: a.error = std::string(f->payload.view()); return a;
                case FrameKind::WsClose: return a;
                default: break;
            }
            if (stop && stop(a)) return a;
        }
    }

    // The frames of every stream that the relay gets from now on, with those not taken yet. The test lets its own
    // sender of the frame queue go, so the queue closes once every forwarder has ended; a forwarder that keeps going
    // fails the wait. No frame can be dispatched afterwards.
    std::map<std::uint32_t, std::vector<Frame>> frames_until_every_forwarder_ended() {
        ctx.reset();
        auto seen = std::move(pending_);
        pending_.clear();
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            auto got = run_async(h.rt, async::with_timeout(out_rx.recv(), std::chrono::milliseconds(200)));
            if (!got) continue;
            if (!*got) return seen;  // closed: every forwarder let its sender go
            if ((*got)->kind != FrameKind::Control) seen[(*got)->stream_id].push_back(std::move(**got));
        }
        ADD_FAILURE() << "a forwarder is still running";
        return seen;
    }

    static Echo echo_of(const StreamAnswer& a) {
        auto e = json::read<Echo>(a.body);
        EXPECT_TRUE(e) << a.body;
        return e ? *e : Echo{};
    }

    static StandinEngine* engine_;
    Harness h;
    TunnelConfig config;
    std::optional<async::WatchSender<SessionSnapshot>> snapshot{h.snapshot_tx};
    std::shared_ptr<StreamTable> streams = std::make_shared<StreamTable>();
    std::shared_ptr<EngineHttpClient> client;
    OutboundReceiver out_rx;
    std::optional<DispatchContext> ctx;
    std::map<std::uint32_t, std::vector<Frame>> pending_;
};

StandinEngine* StreamForward::engine_ = nullptr;

// HTTP -----------------------------------------------------------------------------------------

TEST_F(StreamForward, EngineSeesHostBearerAndOnlyTheSupporterHeadersThatPass) {
    const proto::HeaderList supporter = {
        {"Host", "evil.example"},       {"AUTHORIZATION", "Bearer stolen"}, {"Origin", "https://relay"},
        {"Connection", "keep-alive"},   {"Keep-Alive", "5"},                {"TE", "trailers"},
        {"Trailer", "x"},               {"Transfer-Encoding", "chunked"},   {"Upgrade", "h2c"},
        {"Proxy-Authorization", "x"},   {"proxy-authenticate", "x"},        {"Cookie", "a=1"},
        {"Content-Type", "text/plain"}, {"X-Dup", "one"},                   {"x-dup", "two"},
        {"Bad Name", "x"},              {"bad:name", "x"},                  {"X-Utf8", "gr\xc3\xbc\xc3\x9f"},
        {"X-Lf", "a\nb"},               {"X-Tab", "a\tb "},                 {"content-length", "6"},
    };
    open_http(1, request("POST", "echo?x=1", supporter), {"abc", "", "def"});
    auto a = collect(1);
    ASSERT_TRUE(a.ended) << a.error.value_or("");
    ASSERT_TRUE(a.head);
    EXPECT_EQ(a.head->status, 200);
    EXPECT_FALSE(a.empty_data);
    const Echo e = echo_of(a);
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.target, "/echo?x=1");
    EXPECT_EQ(e.body, "abcdef");
    ASSERT_GE(e.headers.size(), 2u);
    EXPECT_EQ(raw_http::lower(e.headers[0].name), "host");
    EXPECT_EQ(e.headers[0].value, "127.0.0.1:" + std::to_string(engine_->port()));
    EXPECT_EQ(raw_http::lower(e.headers[1].name), "authorization");
    EXPECT_THAT(e.values("host"), ElementsAre("127.0.0.1:" + std::to_string(engine_->port())));
    EXPECT_EQ(e.values("authorization").size(), 1u);
    for (const char* gone : {"origin", "connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade",
                             "proxy-authorization", "proxy-authenticate", "x-utf8", "x-lf", "bad name", "bad:name"}) {
        EXPECT_TRUE(e.values(gone).empty()) << gone;
    }
    EXPECT_THAT(e.values("cookie"), ElementsAre("a=1"));
    EXPECT_THAT(e.values("content-type"), ElementsAre("text/plain"));
    EXPECT_THAT(e.values("x-dup"), ElementsAre("one", "two"));
    EXPECT_THAT(e.values("x-tab"), ElementsAre("a\tb"));  // the engine's parser trims the trailing blank
    // The answer's head: names in lower case, no hop-by-hop header.
    bool has_type = false;
    for (const auto& [name, value] : a.head->headers) {
        EXPECT_EQ(name, raw_http::lower(name));
        EXPECT_FALSE(proto::is_hop_by_hop_header(name)) << name;
        if (name == "content-type") has_type = true;
    }
    EXPECT_TRUE(has_type);
    EXPECT_TRUE(eventually([&] { return streams->size() == 0; })) << "a finished stream leaves the table";
}

TEST_F(StreamForward, PathsGetTheirLeadingSlash) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"echo", "/echo"}, {"echo/a?x=1&y=%20", "/echo/a?x=1&y=%20"}, {"/echo/b", "/echo/b"}};
    std::uint32_t id = 10;
    for (const auto& [given, seen] : cases) {
        open_http(id, request("GET", given));
        auto a = collect(id++);
        ASSERT_TRUE(a.ended) << given;
        EXPECT_EQ(echo_of(a).target, seen);
    }
    open_http(id, request("GET", ""));
    auto root = collect(id);
    ASSERT_TRUE(root.head);
    EXPECT_EQ(root.head->status, 200);
    EXPECT_THAT(root.body, HasSubstr("<html>")) << "an empty path is /";
}

struct FailureCase {
    std::string name;
    std::string method;
    std::string path;
    bool engine_down = false;
    std::string error;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class StreamForwardFailure : public StreamForward, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StreamForwardFailure, EndsWithOneStreamErrorAndNothingElse) {
    const auto& c = GetParam();
    if (c.engine_down) config.local_target->set(quirn::test::free_port(), std::string("pw"));
    open_http(3, request(c.method, c.path));
    auto a = collect(3);
    EXPECT_THAT(a.kinds(), ElementsAre(FrameKind::StreamError));
    EXPECT_EQ(a.error.value_or(""), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamForwardFailure,
    ::testing::Values(FailureCase{"EmptyMethod", "", "/echo", false, "invalid http method"},
                      FailureCase{"MethodWithBlank", "GE T", "/echo", false, "invalid http method"},
                      FailureCase{"MethodWithLineFeed", "GET\r\nX: y", "/echo", false, "invalid http method"},
                      FailureCase{"PathWithBlank", "GET", "/echo x", false, "build local http request"},
                      FailureCase{"PathWithLineFeed", "GET", "/echo\r\nX-Injected: 1", false,
                                  "build local http request"},
                      FailureCase{"PathAbove7E", "GET", "/\xc3\xa9", false, "build local http request"},
                      FailureCase{"NoEngine", "GET", "/echo", true, "local telk http request failed"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(StreamForward, ExtensionMethodsAreSpelledAsSent) {
    open_http(4, request("get", "/echo"));
    auto a = collect(4);
    ASSERT_TRUE(a.ended);
    EXPECT_EQ(echo_of(a).method, "get");
}

TEST_F(StreamForward, ResponseBodiesSizedChunkedAndEmpty) {
    // A sized body larger than one read, passed on byte for byte.
    open_http(20, request("GET", "/bulk?n=200003"));
    auto bulk = collect(20);
    ASSERT_TRUE(bulk.ended);
    ASSERT_EQ(bulk.body.size(), 200003u);
    for (std::size_t i = 0; i < bulk.body.size(); i += 9973) ASSERT_EQ(bulk.body[i], static_cast<char>('a' + i % 26));
    EXPECT_FALSE(bulk.empty_data);

    // Chunked, trailer dropped.
    open_http(21, request("GET", "/chunked?parts=3&size=5"));
    auto chunked = collect(21);
    ASSERT_TRUE(chunked.ended);
    EXPECT_EQ(chunked.body, "000001111122222");
    EXPECT_FALSE(chunked.empty_data);
    for (const auto& [name, value] : chunked.head->headers) EXPECT_NE(name, "x-done");

    // HEAD, 204 and 304 carry no body; the 404 of an unknown path is no failure.
    open_http(22, request("HEAD", "/bulk?n=10"));
    open_http(23, request("GET", "/status?code=204"));
    open_http(24, request("GET", "/status?code=304"));
    open_http(25, request("GET", "/nothing-here"));
    for (std::uint32_t id : {22u, 23u, 24u}) {
        auto a = collect(id);
        EXPECT_THAT(a.kinds(), ElementsAre(FrameKind::HttpResponse, FrameKind::End)) << id;
    }
    auto missing = collect(25);
    ASSERT_TRUE(missing.head);
    EXPECT_EQ(missing.head->status, 404);
    EXPECT_TRUE(missing.ended);

    // An interim 103 is read past; the final head is the one forwarded.
    open_http(26, request("GET", "/interim"));
    auto interim = collect(26);
    ASSERT_TRUE(interim.head);
    EXPECT_EQ(interim.head->status, 200);
    EXPECT_EQ(interim.body, "final");
}

TEST_F(StreamForward, CutOffAnswerEndsWithStreamErrorAndLeavesThePoolAlone) {
    open_http(30, request("GET", "/cutoff?n=100000&send=40000"));
    auto a = collect(30);
    ASSERT_TRUE(a.head);
    EXPECT_FALSE(a.ended);
    EXPECT_EQ(a.error.value_or(""), "read local http response chunk");
    EXPECT_EQ(idle_connections(*client), 0u);
}

TEST_F(StreamForward, WrongPasswordReachesTheSupporterAs401) {
    config.local_target->set(engine_->port(), std::string("wrong"));
    open_http(31, request("GET", "/api/info"));
    auto a = collect(31);
    ASSERT_TRUE(a.head);
    EXPECT_EQ(a.head->status, 401);
    open_ws(32, "/ws");
    auto ws = collect(32);
    EXPECT_THAT(ws.kinds(), ElementsAre(FrameKind::StreamError));
    EXPECT_EQ(ws.error.value_or(""), "failed to connect local telk websocket");
}

TEST_F(StreamForward, PoolKeepsOnlyConnectionsOfCleanExchanges) {
    open_http(40, request("GET", "/api/info"));
    ASSERT_TRUE(collect(40).ended);
    open_http(41, request("GET", "/api/info"));
    ASSERT_TRUE(collect(41).ended);
    EXPECT_EQ(idle_connections(*client), 1u) << "the second request reused the first one's connection";

    // A body longer than its content-length: the rest is not sent and the connection is not kept.
    open_http(42, request("POST", "/echo", {{"content-length", "3"}}), {"abcdef"});
    auto longer = collect(42);
    ASSERT_TRUE(longer.ended);
    EXPECT_EQ(echo_of(longer).body, "abc");
    EXPECT_EQ(idle_connections(*client), 0u);

    // Shorter than announced: the engine is told nothing more comes; the request fails.
    open_http(43, request("POST", "/echo", {{"content-length", "10"}}), {"abc"});
    auto shorter = collect(43);
    EXPECT_FALSE(shorter.ended);
    EXPECT_EQ(idle_connections(*client), 0u);

    // Conflicting lengths are refused before anything is sent.
    open_http(44, request("POST", "/echo", {{"content-length", "3"}, {"content-length", "4"}}), {"abc"});
    EXPECT_EQ(collect(44).error.value_or(""), "build local http request");
}

TEST_F(StreamForward, BodyWithoutLengthGoesChunkedAndEmptyBodiesStayEmpty) {
    open_http(50, request("POST", "/echo"), {"one,", "", "two"});
    auto chunked = collect(50);
    ASSERT_TRUE(chunked.ended);
    const Echo e = echo_of(chunked);
    EXPECT_EQ(e.body, "one,two");
    EXPECT_THAT(e.values("transfer-encoding"), ElementsAre("chunked"));

    open_http(51, request("POST", "/echo"));
    auto empty = collect(51);
    ASSERT_TRUE(empty.ended);
    EXPECT_EQ(echo_of(empty).body_len, 0u);
    EXPECT_THAT(echo_of(empty).values("content-length"), ElementsAre("0"));
}

TEST_F(StreamForward, RelayStreamErrorStopsTheForwarding) {
    // Mid-answer: the engine's answer would go on for half an hour. After the relay's StreamError at most the Data
    // frames under way come for the stream, never its end, and the forwarder ends.
    open_http(60, request("GET", "/chunked?parts=100000&size=10&delay_ms=20"));
    auto first = collect(60, [](const StreamAnswer& a) { return !a.body.empty(); });
    ASSERT_TRUE(first.head);
    dispatch(frame(FrameKind::StreamError, 60, "supporter went away"));
    EXPECT_EQ(streams->size(), 0u);
    // Mid-request-body: the engine waits for the rest of the body, the relay gets nothing.
    open_http(61, request("POST", "/echo", {{"content-length", "100"}}), {"0123456789"}, false);
    dispatch(frame(FrameKind::StreamError, 61, ""));
    EXPECT_EQ(streams->size(), 0u);
    auto rest = frames_until_every_forwarder_ended();
    for (const auto& f : rest[60]) EXPECT_EQ(f.kind, FrameKind::Data);
    EXPECT_TRUE(rest[61].empty()) << "nothing for the stream given up mid-request";
}

TEST_F(StreamForward, ReusedStreamIdBelongsToTheNewStream) {
    // The first stream waits for its body when the relay opens the id again.
    open_http(70, request("POST", "/echo", {{"content-length", "5"}}), {"ab"}, false);
    open_http(70, request("GET", "/api/info"));
    auto a = collect(70);
    ASSERT_TRUE(a.ended) << a.error.value_or("");
    EXPECT_THAT(a.body, HasSubstr("\"instance\""));
    EXPECT_TRUE(eventually([&] { return streams->size() == 0; }));
    EXPECT_TRUE(frames_until_every_forwarder_ended()[70].empty()) << "the replaced stream sends nothing";
}

// One stream never holds up the others. A request body its engine does not take fills the stream's queue; the
// pieces after it wait in the stream's inlet while the connection goes on serving other streams and control frames.
// The first waiting piece waits at most the stream bound; then the stream ends with its StreamError and its engine
// connection is cut off.
TEST_F(StreamForward, AnEngineThatTakesNoBodyNeverHoldsUpTheConnection) {
    SilentEngine silent;
    const std::string piece(64 * 1024, 'x');
    constexpr int kMaxPieces = 400;  // 25 MiB, within the stream's bytes
    auto open_upload = [&](std::uint32_t id) {
        config.local_target = std::make_shared<LocalTarget>(silent.port(), kStandinPassword);
        open_http(id, request("POST", "/upload", {{"content-length", "1000000000"}}), {}, false);
        config.local_target = std::make_shared<LocalTarget>(engine_->port(), kStandinPassword);
    };
    // Whether a piece of the stream waits for room in its full queue (its inlet's delivery task is at work): no
    // longer once the engine side took one and the waiting pieces got in, or once the stream is gone.
    auto piece_waits = [&](std::uint32_t id) {
        auto entry = streams->get(id);
        auto* http = entry ? std::get_if<LocalStreamSink::Http>(&entry->sink) : nullptr;
        if (!http || !http->body_tx) return false;
        std::lock_guard lock(http->body_tx.state()->mutex);
        return http->body_tx.state()->delivering;
    };

    // While the stream's pieces wait (for far longer than this test runs), the others are served. Pieces until one
    // waits for room in the full queue (the engine connection's buffers take the first ones): its dispatch returned
    // all the same.
    ctx->stream_timing.queue_wait = 1h;
    open_upload(120);
    bool waited = false;
    for (int i = 0; i < kMaxPieces && !waited; ++i) {
        dispatch(frame(FrameKind::Data, 120, piece));
        waited = piece_waits(120);
    }
    ASSERT_TRUE(waited) << "the stream never filled its queue";
    open_http(121, request("GET", "/api/info"));
    auto normal = collect(121);
    ASSERT_TRUE(normal.ended) << normal.error.value_or("");
    dispatch(*Frame::control(proto::ControlMsg(proto::msg::ViewerCount{2})));
    EXPECT_EQ(h.snapshot().active_viewers, 2u);
    EXPECT_TRUE(streams->get(120)) << "the stuck stream still waits";
    // The relay gives it up: its engine connection goes and what it held is released.
    dispatch(frame(FrameKind::StreamError, 120, "gone"));
    EXPECT_TRUE(eventually([&] { return ctx->in_budget->used() == 0; })) << "the waiting pieces are still held";

    // With a short bound the stuck stream ends by itself. The engine connection's buffers fill at their own pace, so
    // a piece that waits may still get room: then the next one follows, until one waits out the bound.
    ctx->stream_timing.queue_wait = 300ms;
    open_upload(122);
    for (int i = 0; i < kMaxPieces && streams->get(122); ++i) {
        dispatch(frame(FrameKind::Data, 122, piece));
        ASSERT_TRUE(eventually([&] { return !piece_waits(122); })) << "a waiting piece neither got room nor ended "
                                                                          "its stream";
    }
    ASSERT_FALSE(streams->get(122)) << "the stream never filled its queue";
    auto stuck = collect(122);
    EXPECT_THAT(stuck.kinds(), ElementsAre(FrameKind::StreamError));
    EXPECT_EQ(stuck.error.value_or(""), "local telk stream stalled for 300 ms");
    EXPECT_FALSE(streams->get(122));
    // Later pieces of the ended stream are dropped at once.
    dispatch(frame(FrameKind::Data, 122, "late"));
    silent.drain();
    EXPECT_TRUE(eventually([&] { return silent.closed() == 2; })) << "an engine connection stays open";
    EXPECT_EQ(silent.accepted(), 2u);
    EXPECT_TRUE(eventually([&] { return ctx->in_budget->used() == 0; }));
    auto rest = frames_until_every_forwarder_ended();
    EXPECT_TRUE(rest[120].empty()) << "nothing for the stream the relay gave up";
    EXPECT_TRUE(rest[122].empty()) << "one StreamError only";
}

// A stream over its bytes holds up the connection only while its engine keeps taking. An upload faster than the
// engine takes it is held back piece by piece and arrives whole; one whose engine takes nothing ends after the
// hold-up bound.
TEST_F(StreamForward, AStreamOverItsBytesWaitsOnlyWhileItsEngineTakes) {
    const std::string piece(1 << 20, 'x');
    ctx->stream_inbound_bytes = 2 * piece.size();  // nearly every piece waits for room
    ctx->stream_timing.hold_up = 1h;
    constexpr int kPieces = 48;
    open_http(129, request("POST", "/sink", {{"content-length", std::to_string(kPieces * piece.size())}}), {}, false);
    for (int i = 0; i < kPieces; ++i) dispatch(frame(FrameKind::Data, 129, piece));
    dispatch(frame(FrameKind::End, 129));
    auto uploaded = collect(129);
    ASSERT_TRUE(uploaded.ended) << uploaded.error.value_or("");
    EXPECT_EQ(uploaded.body, "{\"body_len\":" + std::to_string(kPieces * piece.size()) + "}");

    SilentEngine silent;
    ctx->stream_inbound_bytes = kStreamInboundBytes;
    ctx->stream_timing.hold_up = 300ms;
    ctx->stream_timing.queue_wait = 1h;  // only the hold-up bound may end the stream
    config.local_target = std::make_shared<LocalTarget>(silent.port(), kStandinPassword);
    open_http(130, request("POST", "/upload", {{"content-length", "1000000000"}}), {}, false);
    int sent = 0;
    for (; sent < 200 && streams->get(130); ++sent) dispatch(frame(FrameKind::Data, 130, piece));
    ASSERT_FALSE(streams->get(130)) << "the stream never reached its bytes";
    EXPECT_GE(sent, static_cast<int>(kStreamInboundBytes / piece.size()) - 8) << "ended before it held its bytes";
    auto ended = collect(130);
    EXPECT_THAT(ended.kinds(), ElementsAre(FrameKind::StreamError));
    EXPECT_EQ(ended.error.value_or(""), "local telk stream stalled for 300 ms");
    silent.drain();
    EXPECT_TRUE(eventually([&] { return silent.closed() == 1; }));
    EXPECT_TRUE(eventually([&] { return ctx->in_budget->used() == 0; })) << "what the stream held is released";
}

// A connection holds at most its cap of streams: a new HTTP or WebSocket stream over it is refused at once and
// opens nothing, a head for an open id (which replaces that stream) is not, and a stream that ends makes room.
TEST_F(StreamForward, StreamsOverTheCapAreRefusedAndOpenNothing) {
    SilentEngine silent;
    ctx->max_streams = 3;
    config.local_target = std::make_shared<LocalTarget>(silent.port(), kStandinPassword);
    for (std::uint32_t id = 130; id < 133; ++id) open_http(id, request("GET", "/never"));
    ASSERT_TRUE(eventually([&] { return silent.accepted() == 3; }));

    open_http(133, request("GET", "/never"));
    open_ws(134, "/ws");
    for (std::uint32_t id : {133u, 134u}) {
        auto refused = next(id);
        ASSERT_TRUE(refused) << id;
        EXPECT_EQ(refused->kind, FrameKind::StreamError) << id;
        EXPECT_EQ(refused->payload.view(), "too many open streams (at most 3)") << id;
    }
    EXPECT_EQ(streams->size(), 3u);

    // The relay opens an open id again: the old stream is replaced, nothing is refused.
    open_http(132, request("GET", "/never"));
    EXPECT_TRUE(eventually([&] { return silent.accepted() == 4; }));
    EXPECT_EQ(streams->size(), 3u);

    // The relay gives one up: the next stream opens and is answered.
    dispatch(frame(FrameKind::StreamError, 130));
    config.local_target = std::make_shared<LocalTarget>(engine_->port(), kStandinPassword);
    open_http(135, request("GET", "/api/info"));
    auto answered = collect(135);
    EXPECT_TRUE(answered.ended) << answered.error.value_or("");
    EXPECT_EQ(silent.accepted(), 4u) << "a refused stream never reached the engine";
    for (std::uint32_t id : {131u, 132u}) dispatch(frame(FrameKind::StreamError, id));
    auto rest = frames_until_every_forwarder_ended();
    for (std::uint32_t id : {130u, 131u, 132u, 133u, 134u}) EXPECT_TRUE(rest[id].empty()) << id;
}

// An engine request without an answer head ends once it has not moved for the bound: the stream gets its
// StreamError and its engine connection is cut off. A request body that keeps coming keeps it going.
TEST_F(StreamForward, AnEngineThatNeverAnswersEndsTheStreamAfterTheBound) {
    SilentEngine silent;
    ctx->stream_timing.answer_head = 500ms;
    config.local_target = std::make_shared<LocalTarget>(silent.port(), kStandinPassword);
    open_http(140, request("GET", "/never"));
    auto a = collect(140);
    EXPECT_THAT(a.kinds(), ElementsAre(FrameKind::StreamError));
    EXPECT_EQ(a.error.value_or(""), "no answer from local telk for 500 ms");
    EXPECT_EQ(streams->size(), 0u);
    silent.drain();
    EXPECT_TRUE(eventually([&] { return silent.closed() == 1; })) << "the engine connection stays open";

    // A slow upload: twelve pieces a quarter of the bound apart take longer than the bound, and are answered.
    ctx->stream_timing.answer_head = 1s;
    config.local_target = std::make_shared<LocalTarget>(engine_->port(), kStandinPassword);
    open_http(141, request("POST", "/echo", {{"content-length", "12"}}), {}, false);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(250ms);
        dispatch(frame(FrameKind::Data, 141, "x"));
    }
    dispatch(frame(FrameKind::End, 141));
    auto upload = collect(141);
    ASSERT_TRUE(upload.ended) << upload.error.value_or("");
    EXPECT_GT(std::chrono::steady_clock::now() - started, ctx->stream_timing.answer_head);
    EXPECT_EQ(echo_of(upload).body_len, 12u);
}

// Sharing the outbound queue ---------------------------------------------------------------------

// The next frame the relay gets, of any stream; nullopt when none came in a while.
std::optional<Frame> take_frame(Harness& h, OutboundReceiver& rx) {
    for (int i = 0; i < 25; ++i) {
        auto got = run_async(h.rt, async::with_timeout(rx.recv(), std::chrono::milliseconds(200)));
        if (got && *got) return std::move(**got);
    }
    return std::nullopt;
}

// A relay that stops reading while several streams answer holds at most the connection's byte budget, however many
// streams there are (each stream's own bound alone would allow more); once the relay reads again, every answer
// arrives whole and the budget is free again.
TEST_F(StreamForward, StreamsAnsweringARelayThatStoppedReadingHoldOnlyTheByteBudget) {
    constexpr std::size_t kLimit = 1u << 20;
    constexpr std::size_t kBody = 2000000;
    ctx->out_budget = std::make_shared<QueueBudget>(kLimit);
    const auto budget = ctx->out_budget;
    for (std::uint32_t id = 130; id < 136; ++id) open_http(id, request("GET", "/bulk?n=" + std::to_string(kBody)));
    ASSERT_TRUE(eventually([&] { return budget->used() + (64u << 10) >= kLimit; }));

    // What waits for the relay right now, counted from the frames themselves (held, so they stay counted).
    std::vector<Frame> held;
    for (auto f = out_rx.try_recv(); f.ok(); f = out_rx.try_recv()) held.push_back(std::move(*f.value()));
    std::map<std::uint32_t, std::size_t> body;
    std::size_t queued = 0;
    for (const Frame& frame : held) {
        queued += frame.payload.size();
        if (frame.kind == FrameKind::Data) body[frame.stream_id] += frame.payload.size();
    }
    EXPECT_LE(queued, kLimit);
    EXPECT_GT(queued, kLimit / 2);
    EXPECT_GE(body.size(), 2u) << "the budget is shared by the streams";
    held.clear();  // sent

    for (std::uint32_t id = 130; id < 136; ++id) {
        auto rest = collect(id);
        EXPECT_TRUE(rest.ended) << "stream " << id << ": " << rest.error.value_or("");
        EXPECT_EQ(body[id] + rest.body.size(), kBody) << "stream " << id;
    }
    EXPECT_TRUE(eventually([&] { return budget->used() == 0; }));
}

// A bulk answer holds only its time's worth of the outbound queue (at the rate given here, a single frame), and the
// writer takes the streams in turn: a small answer on another stream queued behind it goes out after at most one
// frame of the bulk answer. Once the frames leave, the bulk answer goes on to its end.
TEST_F(StreamForward, ABulkAnswerHoldsOnlyItsShareOfTheQueue) {
    constexpr std::size_t kBulk = 6000000;  // about 90 frames
    out_rx.set_rate(1000);                  // 5 bytes in 5 ms: one frame at a time
    open_http(90, request("GET", "/bulk?n=" + std::to_string(kBulk)));
    ASSERT_TRUE(eventually([&] { return out_rx.queued(90) >= 1; }));
    open_http(91, request("GET", "/echo"));
    ASSERT_TRUE(eventually([&] { return out_rx.queued(91) >= 1; }));
    EXPECT_EQ(out_rx.queued(90), 1u) << "the bulk stream waits while its share is queued";

    // Frames taken here are held (as a relay that has not sent them yet).
    std::vector<Frame> held;
    std::size_t bulk_ahead = 0;
    for (;;) {
        auto f = take_frame(h, out_rx);
        ASSERT_TRUE(f) << "the small answer did not come";
        const bool small_head = f->stream_id == 91;
        if (f->stream_id == 90) ++bulk_ahead;
        held.push_back(std::move(*f));
        if (small_head) break;
    }
    EXPECT_LE(bulk_ahead, 1u) << "bulk frames taken ahead of the small answer";
    for (;;) {
        auto f = take_frame(h, out_rx);
        ASSERT_TRUE(f) << "the small answer did not end";
        const bool small_done = f->stream_id == 91 && f->kind == FrameKind::End;
        held.push_back(std::move(*f));
        if (small_done) break;
    }

    // Sent: the bulk answer continues, frame by frame as the relay takes them, to its end.
    std::size_t body = 0;
    for (const auto& f : held) {
        if (f.stream_id == 90 && f.kind == FrameKind::Data) body += f.payload.size();
    }
    held.clear();
    for (;;) {
        auto f = take_frame(h, out_rx);
        ASSERT_TRUE(f) << "the bulk answer stalled after " << body << " bytes";
        ASSERT_EQ(f->stream_id, 90u);
        if (f->kind == FrameKind::Data) body += f->payload.size();
        if (f->kind == FrameKind::End) break;
        ASSERT_NE(f->kind, FrameKind::StreamError) << f->payload.view();
    }
    EXPECT_EQ(body, kBulk);
}

// Forwarders run on strands of their own over the runtime, never inside the strand of the loop that dispatched
// the frames: with that strand held busy, two streams are still served and both end.
TEST_F(StreamForward, ForwardersRunOutsideTheDispatchingStrand) {
    auto loop_strand = boost::asio::make_strand(h.rt.executor());
    ctx->executor = loop_strand;
    std::promise<void> release;
    std::atomic<bool> holding = false;
    boost::asio::post(loop_strand, [&holding, held = release.get_future()] {
        holding = true;
        held.wait();
    });
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } release_at_end{release};
    ASSERT_TRUE(eventually([&] { return holding.load(); }));

    open_http(92, request("GET", "/bulk?n=300000"));
    open_http(93, request("GET", "/echo"));
    auto small = collect(93);
    auto bulk = collect(92);
    EXPECT_TRUE(small.ended);
    EXPECT_TRUE(bulk.ended);
    EXPECT_EQ(bulk.body.size(), 300000u);
}

// An executor over the runtime's that lets its first handler wait (up to a limit) until a second one runs at the
// same time, and records the most that ever ran at once. Handlers of one strand over it never overlap; handlers
// of two strands over it can.
struct OverlapGate {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
};

class OverlapExecutor {
public:
    OverlapExecutor(boost::asio::any_io_executor inner, std::shared_ptr<OverlapGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    OverlapExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }

    template <class F>
    void execute(F f) const {
        auto inner = boost::asio::require(inner_, boost::asio::execution::blocking.never);
        inner.execute([f = std::move(f), gate = gate_]() mutable {
            {
                std::unique_lock lock(gate->mutex);
                gate->most = std::max(gate->most, ++gate->running);
                gate->cv.notify_all();
                // Until two have overlapped once: wait for a second handler to start beside this one.
                gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->most >= 2; });
            }
            f();
            std::lock_guard lock(gate->mutex);
            --gate->running;
        });
    }

    friend bool operator==(const OverlapExecutor& a, const OverlapExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.gate_ == b.gate_;
    }
    friend bool operator!=(const OverlapExecutor& a, const OverlapExecutor& b) noexcept { return !(a == b); }

private:
    boost::asio::any_io_executor inner_;
    std::shared_ptr<OverlapGate> gate_;
};

// Two streams' forwarders run at the same time: each has a strand of its own over the runtime (here over an
// executor that notices overlap), none nested in the dispatching strand or in the other's.
TEST_F(StreamForward, TwoStreamsForwardersRunAtTheSameTime) {
    auto gate = std::make_shared<OverlapGate>();
    const boost::asio::any_io_executor runtime = OverlapExecutor(h.rt.executor(), gate);
    ctx->executor = boost::asio::make_strand(runtime);
    open_http(94, request("GET", "/bulk?n=300000"));
    open_http(95, request("GET", "/bulk?n=300000"));
    auto first = collect(94);
    auto second = collect(95);
    EXPECT_TRUE(first.ended);
    EXPECT_TRUE(second.ended);
    std::lock_guard lock(gate->mutex);
    EXPECT_GE(gate->most, 2) << "handlers of the two forwarders never ran at once";
}

// WebSocket ------------------------------------------------------------------------------------

TEST_F(StreamForward, WebSocketMessagesBothWaysAndTheEnginesClose) {
    open_ws(80, "ws");
    auto opened = collect(80, opened_yet);
    ASSERT_TRUE(opened.opened);
    EXPECT_FALSE(opened.opened->subprotocol);
    dispatch(frame(FrameKind::WsText, 80, "hello"));
    dispatch(frame(FrameKind::WsBinary, 80, std::string_view("\x00\xff", 2)));
    dispatch(frame(FrameKind::WsText, 80, "\xff"));  // not UTF-8: dropped
    dispatch(frame(FrameKind::WsText, 80, "close:4001:bye"));
    auto a = collect(80);
    EXPECT_THAT(a.kinds(), ElementsAre(FrameKind::WsText, FrameKind::WsBinary, FrameKind::WsClose));
    EXPECT_EQ(a.frames[0].payload.view(), "hello");
    EXPECT_EQ(a.frames[1].payload.view(), std::string_view("\x00\xff", 2));
    EXPECT_EQ(a.frames[2].payload.view(), R"({"code":4001,"reason":"bye"})");
    EXPECT_TRUE(eventually([&] { return streams->size() == 0; }));
}

// The engine's message limit holds both ways: a message at the limit passes, one over it ends only its stream with a
// StreamError (from the relay: said at once and the engine side aborted; from the engine: its read fails), and
// another stream on the same connection goes on.
TEST_F(StreamForward, AWebSocketMessageOverTheLimitEndsOnlyItsStream) {
    open_ws(86, "/ws");
    open_ws(87, "/ws");
    ASSERT_TRUE(collect(86, opened_yet).opened);
    ASSERT_TRUE(collect(87, opened_yet).opened);

    dispatch(frame(FrameKind::WsBinary, 86, std::string(kMaxEngineWsMessage, 'a')));
    auto echoed = collect(86, [](const StreamAnswer& a) { return !a.frames.empty(); });
    ASSERT_THAT(echoed.kinds(), ElementsAre(FrameKind::WsBinary));
    EXPECT_EQ(echoed.frames[0].payload.size(), kMaxEngineWsMessage);
    dispatch(frame(FrameKind::WsBinary, 86, std::string(kMaxEngineWsMessage + 1, 'a')));
    auto refused = collect(86);
    EXPECT_THAT(refused.kinds(), ElementsAre(FrameKind::StreamError));
    EXPECT_EQ(refused.error.value_or(""), "websocket message too large: 16777217 bytes (at most 16777216)");

    dispatch(frame(FrameKind::WsText, 87, "big:" + std::to_string(kMaxEngineWsMessage + 1)));
    auto too_big = collect(87);
    EXPECT_THAT(too_big.kinds(), ElementsAre(FrameKind::StreamError)) << "nothing of the message is passed on";

    open_ws(88, "/ws");
    ASSERT_TRUE(collect(88, opened_yet).opened);
    dispatch(frame(FrameKind::WsText, 88, "still here"));
    dispatch(frame(FrameKind::WsText, 88, "close:1000"));
    auto after = collect(88);
    EXPECT_THAT(after.kinds(), ElementsAre(FrameKind::WsText, FrameKind::WsClose));
    EXPECT_TRUE(eventually([&] { return streams->size() == 0; }));
}

TEST_F(StreamForward, RelayCloseReachesTheEngineAndItsAnswerComesBack) {
    open_ws(81, "/ws");
    ASSERT_TRUE(collect(81, opened_yet).opened);
    dispatch(json_frame(FrameKind::WsClose, 81, proto::WsClosePayload{4002, "done"}));
    auto a = collect(81);
    EXPECT_THAT(a.kinds(), ElementsAre(FrameKind::WsClose));
    EXPECT_THAT(std::string(a.frames[0].payload.view()), HasSubstr(R"({"code":4002,)")) << "the engine's answer";

    open_ws(82, "/ws");
    ASSERT_TRUE(collect(82, opened_yet).opened);
    dispatch(frame(FrameKind::WsClose, 82, ""));
    auto plain = collect(82);
    EXPECT_THAT(plain.kinds(), ElementsAre(FrameKind::WsClose)) << "the engine's answer comes back";
}

TEST_F(StreamForward, EngineDroppingTheConnectionGivesStreamError) {
    open_ws(83, "/ws");
    ASSERT_TRUE(collect(83, opened_yet).opened);
    dispatch(frame(FrameKind::WsText, 83, "drop"));
    auto a = collect(83);
    EXPECT_THAT(a.kinds(), ElementsAre(FrameKind::StreamError));
}

// An engine that never answers the upgrade: the stream ends with its StreamError once the bound passed; one the
// relay gives up and one dropped with the stream table (the end of the connection) are called off at once, with
// the messages queued for them, and send nothing. Every descriptor comes back.
TEST_F(StreamForward, AWebSocketTheEngineNeverAcceptsIsBoundedAndAbortable) {
    SilentEngine silent;
    config.local_target = std::make_shared<LocalTarget>(silent.port(), kStandinPassword);
    {
        // The runtime's reactor (its own descriptors) comes with the first socket.
        boost::asio::ip::tcp::socket first(h.rt.executor());
    }
    const std::size_t descriptors = quirn::test::open_fd_count();

    ctx->stream_timing.ws_open = 500ms;
    open_ws(150, "/ws");
    ctx->stream_timing.ws_open = 10min;  // the others end by their abort only
    open_ws(151, "/ws");
    open_ws(152, "/ws");
    for (std::uint32_t id : {151u, 152u}) {
        for (int i = 0; i < 10; ++i) dispatch(frame(FrameKind::WsBinary, id, std::string(64 * 1024, 'm')));
    }
    ASSERT_TRUE(eventually([&] { return silent.accepted() == 3; }));
    dispatch(frame(FrameKind::StreamError, 151, "supporter left"));
    auto timed_out = collect(150);
    EXPECT_THAT(timed_out.kinds(), ElementsAre(FrameKind::StreamError));
    EXPECT_EQ(timed_out.error.value_or(""), "local telk websocket not opened within 500 ms");
    streams->clear();
    auto rest = frames_until_every_forwarder_ended();
    EXPECT_TRUE(rest[151].empty());
    EXPECT_TRUE(rest[152].empty());
    silent.drain();
    EXPECT_TRUE(eventually([&] { return silent.closed() == 3; })) << "an engine connection stays open";
    EXPECT_TRUE(eventually([&] { return quirn::test::open_fd_count() == descriptors; }))
        << quirn::test::open_fd_count() << " descriptors, " << descriptors << " before";
}

struct SubprotocolCase {
    std::string name;
    std::string path;
    std::vector<std::string> offered;
    std::optional<std::string> chosen;  // WsOpened's subprotocol
    std::string error;                  // or this StreamError
    friend void PrintTo(const SubprotocolCase& c, std::ostream* os) { *os << c.name; }
};

class StreamForwardSubprotocol : public StreamForward, public ::testing::WithParamInterface<SubprotocolCase> {};

TEST_P(StreamForwardSubprotocol, OnlyAnOfferedSubprotocolOpensTheStream) {
    const auto& c = GetParam();
    open_ws(90, c.path, c.offered);
    auto a = collect(90, [](const StreamAnswer& s) { return s.opened.has_value(); });
    if (c.error.empty()) {
        ASSERT_TRUE(a.opened) << a.error.value_or("");
        EXPECT_EQ(a.opened->subprotocol, c.chosen);
    } else {
        EXPECT_THAT(a.kinds(), ElementsAre(FrameKind::StreamError));
        EXPECT_EQ(a.error.value_or(""), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamForwardSubprotocol,
    ::testing::Values(
        SubprotocolCase{"NoneAsked", "/ws", {}, std::nullopt, ""},
        SubprotocolCase{"SecondOfTwo", "/ws", {"nope", "telk.v2"}, "telk.v2", ""},
        SubprotocolCase{"AskedButNoneChosen", "/ws", {"nope"}, std::nullopt, "failed to connect local telk websocket"},
        SubprotocolCase{"ChosenButNotOffered", "/ws?protocol=other", {"telk.v1"}, std::nullopt,
                        "failed to connect local telk websocket"},
        SubprotocolCase{"ChosenButNoneOffered", "/ws?protocol=telk.v1", {}, std::nullopt,
                        "failed to connect local telk websocket"},
        SubprotocolCase{"NonAscii", "/ws", {"t\xc3\xa9lk"}, std::nullopt, "failed to parse header value"},
        SubprotocolCase{"PathWithBlank", "/w s", {}, std::nullopt, "build local ws request"},
        SubprotocolCase{"NotFound", "/nope", {}, std::nullopt, "failed to connect local telk websocket"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(StreamForward, RelayEndingAWebSocketStreamEndsItOnTheEngineSide) {
    open_ws(100, "/ws");
    ASSERT_TRUE(collect(100, opened_yet).opened);
    dispatch(frame(FrameKind::StreamError, 100, "gone"));
    // The id opened again belongs to the new stream alone: the old one sends nothing more.
    open_ws(100, "/ws");
    ASSERT_TRUE(collect(100, opened_yet).opened);
    dispatch(frame(FrameKind::WsText, 100, "again"));
    auto a = collect(100, [](const StreamAnswer& s) { return !s.frames.empty(); });
    EXPECT_THAT(a.kinds(), ElementsAre(FrameKind::WsText));
    EXPECT_EQ(a.frames[0].payload.view(), "again");
    dispatch(frame(FrameKind::End, 100));
    EXPECT_TRUE(frames_until_every_forwarder_ended()[100].empty());
}

TEST_F(StreamForward, MessagesSentWhileConnectingArriveInOrder) {
    open_ws(110, "/ws");
    for (int i = 0; i < 20; ++i) dispatch(frame(FrameKind::WsText, 110, "m" + std::to_string(i)));
    dispatch(frame(FrameKind::WsText, 110, "close:1000"));
    auto a = collect(110);
    ASSERT_TRUE(a.opened);
    ASSERT_EQ(a.frames.size(), 22u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(a.frames[static_cast<std::size_t>(i) + 1].payload.view(), "m" + std::to_string(i));
    EXPECT_EQ(a.frames.back().payload.view(), R"({"code":1000,"reason":""})");
}

// Helpers --------------------------------------------------------------------------------------

TEST(StreamForwardHelpers, ResponseHeadersAreGroupedFilteredAndLowerCased) {
    const proto::HeaderList engine = {{"Set-Cookie", "a=1"},  {"Content-Type", "text/html"}, {"Connection", "close"},
                                      {"set-cookie", "b=2"},  {"X-Bad", "caf\xc3\xa9"},      {"Keep-Alive", "x"},
                                      {"X-Tab", "a\tb"}};
    EXPECT_EQ(relay_response_headers(engine),
              (proto::HeaderList{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-type", "text/html"},
                                 {"x-tab", "a\tb"}}));
}

TEST(StreamForwardHelpers, CloseMappersPassEveryCode) {
    EXPECT_FALSE(relay_close_to_engine(std::nullopt));
    auto c = relay_close_to_engine(proto::WsClosePayload{1005, "reserved"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code, 1005);
    EXPECT_EQ(c->reason, "reserved");
    EXPECT_TRUE(engine_close_payload(std::nullopt).empty());
    EXPECT_EQ(engine_close_payload(CloseFrame{1000, "x\"y"}).view(), R"({"code":1000,"reason":"x\"y"})");
}

TEST(StreamForwardHelpers, BearerWithEmptyPasswordKeepsItsBlank) {
    auto with = engine_request_headers({}, LocalTarget::Endpoint{7, std::string()});
    EXPECT_EQ(with, (proto::HeaderList{{"host", "127.0.0.1:7"}, {"authorization", "Bearer "}}));
    auto without = engine_request_headers({{"Authorization", "x"}}, LocalTarget::Endpoint{7, std::nullopt});
    EXPECT_EQ(without, (proto::HeaderList{{"host", "127.0.0.1:7"}}));
}

}  // namespace
}  // namespace quirn::tunnel::test
