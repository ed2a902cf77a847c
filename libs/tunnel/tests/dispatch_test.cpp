#include "tunnel_harness.hpp"

#include "quirn/tunnel/detail/relay_urls.hpp"
#include "quirn/tunnel/detail/stream_forward.hpp"

#include "quirn/base/async/timeout.hpp"
#include "quirn/testing/log_capture.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <map>
#include <thread>

namespace quirn::tunnel::test {
namespace {

namespace msg = proto::msg;
using proto::Frame;
using proto::FrameKind;
using quirn::test::LogCapture;
using quirn::test::run_async;

// The dispatch of one relay connection, with the stream table and the outbound queue in the test's hands.
class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        auto [tx, rx] = make_outbound_queue(4);
        out_rx = std::move(rx);
        std::optional<OutboundSender> out(std::move(tx));
        config = h.config("http://relay.example");
        ctx.emplace(DispatchContext{config, h.read_only_tx.subscribe(), snapshot, std::move(*out), streams, nullptr,
                                    h.rt.executor(), nullptr});
    }

    std::optional<ConnectionOutcome> dispatch(Frame f) {
        return run_async(h.rt, handle_incoming_frame(*ctx, std::move(f)));
    }
    // The dispatch of `f` started on the runtime; the test waits for it when it wants.
    std::future<std::optional<ConnectionOutcome>> start_dispatch(Frame f) {
        return boost::asio::co_spawn(boost::asio::make_strand(h.rt.executor()),
                                     handle_incoming_frame(*ctx, std::move(f)), boost::asio::use_future);
    }
    std::optional<ConnectionOutcome> dispatch(const proto::ControlMsg& m, std::uint32_t stream = 0) {
        auto f = Frame::control(m);
        f->stream_id = stream;
        return dispatch(*f);
    }

    // An HTTP stream whose body queue the test reads.
    async::MpscReceiver<BodyItem> open_http(std::uint32_t id, std::size_t capacity = 64) {
        auto [tx, rx] = async::make_mpsc<BodyItem>(capacity);
        streams->insert(id, LocalStreamSink::Http{std::move(tx), nullptr});
        return std::move(rx);
    }
    async::MpscReceiver<WsMessage> open_ws(std::uint32_t id) {
        auto [tx, rx] = async::make_mpsc<WsMessage>(256);
        streams->insert(id, LocalStreamSink::Ws{std::move(tx), nullptr});
        return std::move(rx);
    }

    Harness h;
    TunnelConfig config;
    std::optional<async::WatchSender<SessionSnapshot>> snapshot{h.snapshot_tx};
    std::shared_ptr<StreamTable> streams = std::make_shared<StreamTable>();
    OutboundReceiver out_rx;
    std::optional<DispatchContext> ctx;
};

Frame frame(FrameKind kind, std::uint32_t id, std::string_view payload) {
    return Frame{kind, id, Bytes::copy_of(payload)};
}

TEST_F(Dispatch, RequestBodyChunksReachTheirStreamOnly) {
    auto body = open_http(1);
    auto other = open_ws(2);
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 1, "abc")));
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 7, "lost")));     // not open
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 2, "wrong")));    // a WebSocket stream
    EXPECT_FALSE(dispatch(frame(FrameKind::WsText, 1, "wrong")));  // an HTTP stream
    auto chunk = body.try_recv();
    ASSERT_TRUE(chunk);
    ASSERT_TRUE(*chunk.value());
    EXPECT_EQ((*chunk.value())->view(), "abc");
    EXPECT_TRUE(body.try_recv().empty());
    EXPECT_TRUE(other.try_recv().empty());
    EXPECT_TRUE(out_rx.try_recv().empty()) << "dropped frames are not answered";
}

TEST_F(Dispatch, EndAndStreamErrorEndTheRequestBody) {
    auto a = open_http(1);
    auto b = open_http(2);
    EXPECT_FALSE(dispatch(frame(FrameKind::End, 1, "")));
    EXPECT_FALSE(dispatch(frame(FrameKind::StreamError, 2, "whatever")));
    EXPECT_TRUE(a.try_recv().closed());
    EXPECT_TRUE(b.try_recv().closed());
    EXPECT_EQ(streams->size(), 0u);
}

TEST_F(Dispatch, WebSocketMessagesAndClose) {
    auto ws = open_ws(3);
    EXPECT_FALSE(dispatch(frame(FrameKind::WsText, 3, "hallo ü")));
    EXPECT_FALSE(dispatch(frame(FrameKind::WsText, 3, "bad \xff")));  // not UTF-8: dropped, the stream stays
    EXPECT_FALSE(dispatch(frame(FrameKind::WsBinary, 3, std::string("\x00\xff", 2))));
    EXPECT_FALSE(dispatch(frame(FrameKind::WsClose, 3, "{\"code\":4000,\"reason\":\"bye\"}")));
    std::vector<WsMessage> got;
    while (auto m = ws.try_recv()) got.push_back(*m.take_value());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, WsMessage::Kind::Text);
    EXPECT_EQ(got[0].data.view(), "hallo ü");
    EXPECT_EQ(got[1].kind, WsMessage::Kind::Binary);
    EXPECT_EQ(got[1].data.size(), 2u);
    EXPECT_EQ(got[2].kind, WsMessage::Kind::Close);
    ASSERT_TRUE(got[2].close);
    EXPECT_EQ(got[2].close->code, 4000);
    EXPECT_EQ(got[2].close->reason, "bye");
    EXPECT_TRUE(ws.try_recv().closed()) << "the entry is gone and its queue closed";
}

TEST_F(Dispatch, WsCloseWithoutPayloadAndOnHttpStreams) {
    auto ws = open_ws(4);
    auto http = open_http(5);
    EXPECT_FALSE(dispatch(frame(FrameKind::WsClose, 4, "")));
    EXPECT_FALSE(dispatch(frame(FrameKind::WsClose, 5, "")));
    EXPECT_FALSE(dispatch(frame(FrameKind::WsClose, 6, "")));
    auto m = ws.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m.value()->kind, WsMessage::Kind::Close);
    EXPECT_FALSE(m.value()->close) << "a close without a code";
    EXPECT_TRUE(http.try_recv().closed());
    EXPECT_EQ(streams->size(), 0u);
}

TEST_F(Dispatch, ClosedStreamQueueDropsTheChunk) {
    // The forwarder went (its body queue is closed) while its entry is still in the table.
    {
        auto gone = open_http(8);
    }
    auto other = open_http(9);
    auto late = start_dispatch(frame(FrameKind::Data, 8, "late"));
    ASSERT_EQ(late.wait_for(kPatience), std::future_status::ready) << "the dispatch waits on a closed queue";
    EXPECT_FALSE(late.get());
    EXPECT_TRUE(other.try_recv().empty()) << "the chunk goes to no other stream";
    EXPECT_TRUE(out_rx.try_recv().empty()) << "nothing is answered";
    EXPECT_EQ(streams->size(), 2u) << "the entry is its forwarder's to remove";

    // A forwarder that goes while frames wait for room in its full queue: they are dropped with their bytes.
    auto full = open_http(10, 1);
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 10, "first")));
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 10, "second")));
    EXPECT_GT(ctx->in_budget->used(), 0u);
    full = async::MpscReceiver<BodyItem>();
    EXPECT_TRUE(eventually([&] { return ctx->in_budget->used() == 0; })) << "the waiting piece is still held";
    EXPECT_TRUE(out_rx.try_recv().empty());

    // Later frames are dispatched as before.
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 9, "next")));
    auto chunk = other.try_recv();
    ASSERT_TRUE(chunk);
    ASSERT_TRUE(*chunk.value());
    EXPECT_EQ((*chunk.value())->view(), "next");
}

// A full stream queue never holds up the dispatch: the frames wait in the stream's inlet and reach the queue in
// their order as it gets room; the relay's End closes the queue only after them.
TEST_F(Dispatch, FramesForAFullQueueWaitInOrderWithoutHoldingTheDispatch) {
    auto body = open_http(1, 1);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(dispatch(frame(FrameKind::Data, 1, "c" + std::to_string(i))));
    EXPECT_FALSE(dispatch(frame(FrameKind::End, 1, "")));
    EXPECT_FALSE(dispatch(msg::ViewerCount{3})) << "control frames are served meanwhile";
    EXPECT_EQ(h.snapshot().active_viewers, 3u);
    std::vector<std::string> got;
    for (;;) {
        auto item = run_async(h.rt, async::with_timeout(body.recv(), kPatience));
        ASSERT_TRUE(item) << "the queue neither delivered nor closed";
        if (!*item) break;
        ASSERT_TRUE(**item);
        got.emplace_back((***item).view());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));
    EXPECT_TRUE(eventually([&] { return ctx->in_budget->used() == 0; })) << "delivered pieces are released";
    EXPECT_TRUE(out_rx.try_recv().empty());
}

// What a stream holds is bounded. A frame that would take one stream over its bytes waits for room while the
// stream's engine side keeps taking, and ends the stream once it has taken nothing for the hold-up bound; a frame
// that would take the connection over its bytes waits for room, at most the stream bound, then ends its stream.
// Every frame counts its payload plus kInboundItemOverhead.
TEST_F(Dispatch, StreamAndConnectionInboundBytesAreBounded) {
    const std::string piece(600, 'x');
    ctx->stream_inbound_bytes = 1000;
    ctx->stream_timing.hold_up = 1h;
    // The engine side takes: the second piece waits for room, then goes on.
    auto taking = open_http(1);
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 1, piece)));
    auto second = start_dispatch(frame(FrameKind::Data, 1, piece));
    auto first = run_async(h.rt, taking.recv());
    ASSERT_TRUE(first);
    first.reset();
    ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(second.get());
    auto next = taking.try_recv();
    ASSERT_TRUE(next) << "the second piece reached the queue";
    EXPECT_EQ((*next.value())->size(), 600u);
    EXPECT_TRUE(out_rx.try_recv().empty());

    // The engine side takes nothing: the stream ends after the bound.
    ctx->stream_timing.hold_up = 200ms;
    auto lagging = open_http(2);
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 2, piece)));
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 2, piece)));
    auto err = out_rx.try_recv();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.value()->kind, FrameKind::StreamError);
    EXPECT_EQ(err.value()->stream_id, 2u);
    EXPECT_EQ(err.value()->payload.view(), "local telk stream stalled for 200 ms");
    EXPECT_FALSE(streams->get(2)) << "the stream is aborted";
    lagging = async::MpscReceiver<BodyItem>();
    next = {};
    EXPECT_TRUE(eventually([&] { return ctx->in_budget->used() == 0; }));

    ctx->stream_inbound_bytes = kStreamInboundBytes;
    ctx->in_budget = std::make_shared<QueueBudget>(1500);
    const std::string big(1000, 'y');
    auto a = open_http(3);
    auto b = open_http(4);
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 3, big)));
    auto waiting = start_dispatch(frame(FrameKind::Data, 4, big));
    // The engine side of stream 3 takes its piece and lets it go: the bytes come back and the frame goes on.
    auto taken = run_async(h.rt, a.recv());
    ASSERT_TRUE(taken);
    taken.reset();
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    auto got = b.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got.value())->size(), 1000u);

    // Stream 4's piece is held (the test keeps it); a piece for stream 3 waits the bound, then stream 3 ends.
    ctx->stream_timing.queue_wait = 200ms;
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 3, big)));
    err = out_rx.try_recv();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.value()->stream_id, 3u);
    EXPECT_EQ(err.value()->payload.view(), "local telk stream stalled for 200 ms");
    EXPECT_FALSE(streams->get(3));
    EXPECT_TRUE(streams->get(4)) << "the stream holding the bytes goes on";
}

// When the connection's bytes run short, streams that hold bytes but have released none for the hold-up bound end
// and make room; the frame that found no room goes on without waiting for the stream bound.
TEST_F(Dispatch, StreamsThatTakeNothingMakeRoomWhenTheConnectionRunsShort) {
    ctx->in_budget = std::make_shared<QueueBudget>(1500);
    ctx->stream_timing.hold_up = 100ms;
    ctx->stream_timing.queue_wait = 1h;  // a wait for the bound would show as a dispatch that does not end
    const std::string big(1000, 'y');
    auto idle = open_http(3);
    auto busy = open_http(4);
    EXPECT_FALSE(dispatch(frame(FrameKind::Data, 3, big)));
    // Stream 3's engine side takes nothing for longer than the bound.
    std::this_thread::sleep_for(ctx->stream_timing.hold_up + 50ms);
    auto waiting = start_dispatch(frame(FrameKind::Data, 4, big));
    auto err = run_async(h.rt, async::with_timeout(out_rx.recv(), kPatience));
    ASSERT_TRUE(err && *err);
    EXPECT_EQ((**err).stream_id, 3u);
    EXPECT_EQ((**err).payload.view(), "local telk stream stalled for 100 ms");
    EXPECT_FALSE(streams->get(3));
    idle = async::MpscReceiver<BodyItem>();  // its engine side goes with the stream
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    auto got = busy.try_recv();
    ASSERT_TRUE(got) << "the frame for the other stream went on";
    EXPECT_EQ((*got.value())->size(), 1000u);
    EXPECT_TRUE(streams->get(4));
}

TEST_F(Dispatch, BadHeadsAreAnsweredOnlyWhileTheQueueHasRoom) {
    for (std::uint32_t id = 1; id <= 6; ++id) EXPECT_FALSE(dispatch(frame(FrameKind::HttpHead, id, "[")));
    std::vector<std::uint32_t> answered;
    while (auto f = out_rx.try_recv()) {
        EXPECT_EQ(f.value()->kind, FrameKind::StreamError);
        EXPECT_EQ(f.value()->payload.view(), "bad http head: deserialize tunnel json payload");
        answered.push_back(f.value()->stream_id);
    }
    EXPECT_EQ(answered, (std::vector<std::uint32_t>{1, 2, 3, 4})) << "the queue holds 4; the rest is dropped";
}

TEST_F(Dispatch, ControlMessagesOnAnyStreamAndIgnoredKinds) {
    EXPECT_FALSE(dispatch(msg::ViewerCount{4}, 5));
    EXPECT_EQ(h.snapshot().active_viewers, 4u);
    EXPECT_FALSE(dispatch(frame(FrameKind::Control, 0, "{\"type\":\"nonsense\"}")));
    EXPECT_FALSE(dispatch(frame(FrameKind::HttpResponse, 1, "x")));
    EXPECT_FALSE(dispatch(frame(FrameKind::WsOpened, 1, "x")));
    for (const proto::ControlMsg& m : std::vector<proto::ControlMsg>{
             msg::Registered{}, msg::Heartbeat{}, msg::HeartbeatAck{}, msg::UpdateMode{}, msg::CloseSession{},
             msg::SessionDecision{}, msg::DisconnectViewers{}, msg::Error{"x"}}) {
        EXPECT_FALSE(dispatch(m)) << m.type_name();
    }
    auto end = dispatch(msg::Terminate{"weg"}, 9);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, ConnectionOutcome::Kind::Terminated);
    EXPECT_EQ(end->reason, "weg");
}


TEST_F(Dispatch, RelayTextsReachTheLogEscapedOnOneLine) {
    LogCapture capture;
    EXPECT_FALSE(dispatch(msg::Error{"boom\n[info] forged"}));
    EXPECT_FALSE(dispatch(msg::SessionRequest{"r\r\n1", "Eve\n[warning] forged\xE2\x80\xA8x", "eve@example.com"}));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u) << "one line per log call";
    EXPECT_EQ(lines[0], "[warning] relay error message message=boom\\n[info] forged");
    EXPECT_EQ(lines[1],
              "[info] incoming supporter access request supporter_name=Eve\\n[warning] forged\\u2028x "
              "request_id=r\\r\\n1");
    EXPECT_EQ(h.snapshot().pending_request->supporter_name, "Eve\n[warning] forged\xE2\x80\xA8x")
        << "only the log is escaped";
}

// Relay texts that reach the page are cut to their limits without splitting a character ("€" is three bytes).
TEST_F(Dispatch, SupporterNameAndEmailAreCut) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string ellipsis = "\xE2\x80\xA6";
    std::string name;
    for (std::size_t i = 0; i < state::kMaxSupporterNameChars; ++i) name += euro;
    std::string email(state::kMaxSupporterEmailChars - 12, 'a');
    email += "@example.com";
    ASSERT_EQ(email.size(), state::kMaxSupporterEmailChars);

    EXPECT_FALSE(dispatch(msg::SessionRequest{"r1", name, email}));
    EXPECT_EQ(h.snapshot().pending_request->supporter_name, name) << "at the limit nothing is cut";
    EXPECT_EQ(h.snapshot().pending_request->supporter_email, email);

    EXPECT_FALSE(dispatch(msg::SessionRequest{"r2", name + euro + std::string(1 << 19, 'x'), email + "m"}));
    const auto pending = h.snapshot().pending_request;
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->request_id, "r2") << "the id goes back to the relay as it came";
    EXPECT_EQ(pending->supporter_name, name.substr(0, 3 * (state::kMaxSupporterNameChars - 1)) + ellipsis);
    EXPECT_EQ(pending->supporter_email, email.substr(0, state::kMaxSupporterEmailChars - 1) + ellipsis);
}

// Request ids and chat ids longer than state::kMaxRelayIdBytes: the message is dropped with a warning, never kept
// with a cut id; at the limit it is taken whole. The limit counts bytes, not characters.
struct RelayIdCase {
    const char* name;
    std::string id;
    bool taken;
    friend void PrintTo(const RelayIdCase& c, std::ostream* os) { *os << c.name; }
};

class RelayIds : public Dispatch, public ::testing::WithParamInterface<RelayIdCase> {};

TEST_P(RelayIds, TakenUpToTheLimitDroppedOverIt) {
    const RelayIdCase& c = GetParam();
    std::vector<std::string> lines;
    {
        LogCapture capture;
        EXPECT_FALSE(dispatch(msg::SessionRequest{c.id, "Eve", "eve@example.com"}));
        EXPECT_FALSE(dispatch(msg::Chat{{c.id, "supporter", "Eve", "hallo", 1}}));
        lines = capture.lines();
    }
    const auto pending = h.snapshot().pending_request;
    const auto chats = h.chats();
    if (c.taken) {
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->request_id, c.id);
        ASSERT_EQ(chats.size(), 1u);
        EXPECT_EQ(chats[0].id, c.id);
        for (const auto& line : lines) EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    } else {
        EXPECT_FALSE(pending) << "a session request with a long id is dropped";
        EXPECT_TRUE(chats.empty()) << "a chat message with a long id is dropped";
        const std::string bytes = std::to_string(c.id.size());
        EXPECT_EQ(lines, (std::vector<std::string>{"[warning] relay session request dropped: id too long bytes=" + bytes,
                                                   "[warning] relay chat message dropped: id too long bytes=" + bytes}));
    }
}

// "€" is three bytes: 85 of them are 255 bytes, 86 are 258.
const std::string kEuro = "\xE2\x82\xAC";
std::string euros(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kEuro;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, RelayIds,
    ::testing::Values(RelayIdCase{"Short", "r-1", true},
                      RelayIdCase{"OneUnderTheLimit", std::string(state::kMaxRelayIdBytes - 1, 'a'), true},
                      RelayIdCase{"AtTheLimit", std::string(state::kMaxRelayIdBytes, 'a'), true},
                      RelayIdCase{"OneOver", std::string(state::kMaxRelayIdBytes + 1, 'a'), false},
                      RelayIdCase{"MultiByteAtTheLimit", "a" + euros(85), true},
                      RelayIdCase{"MultiByteOneOver", "ab" + euros(85), false},
                      RelayIdCase{"MultiByteUnderTheLimitInCharacters", euros(86), false},
                      RelayIdCase{"FrameSized", std::string(1000000, 'x'), false}),
    [](const ::testing::TestParamInfo<RelayIdCase>& param) { return std::string(param.param.name); });

// Control frames and stream heads over Frame::kMaxJsonPayload are refused as unreadable frames of their kind.
TEST_F(Dispatch, OversizedJsonFramesAreRefusedAsInvalid) {
    auto padded = [](std::string json, std::size_t size) {
        json.resize(size, ' ');
        return json;
    };
    constexpr std::size_t kLimit = proto::Frame::kMaxJsonPayload;
    const std::string viewers = R"({"type":"viewer_count","active":7})";
    EXPECT_FALSE(dispatch(frame(FrameKind::Control, 0, padded(viewers, kLimit + 1))));
    EXPECT_EQ(h.snapshot().active_viewers, 0u) << "an oversized control message is ignored";
    EXPECT_FALSE(dispatch(frame(FrameKind::Control, 0, padded(viewers, kLimit))));
    EXPECT_EQ(h.snapshot().active_viewers, 7u) << "one at the limit is read";

    EXPECT_FALSE(dispatch(frame(FrameKind::HttpHead, 1,
                                padded(R"({"method":"GET","path_and_query":"/","headers":[]})", kLimit + 1))));
    EXPECT_FALSE(dispatch(frame(FrameKind::WsOpen, 2, padded(R"({"path_and_query":"/"})", kLimit + 1))));
    std::map<std::uint32_t, std::string> answers;
    while (auto f = out_rx.try_recv()) {
        EXPECT_EQ(f.value()->kind, FrameKind::StreamError);
        answers[f.value()->stream_id] = std::string(f.value()->payload.view());
    }
    EXPECT_EQ(answers, (std::map<std::uint32_t, std::string>{{1, "bad http head: deserialize tunnel json payload"},
                                                              {2, "bad ws open head: deserialize tunnel json payload"}}));
}

TEST_F(Dispatch, WithoutPublisherOrCallbacksNothingBreaks) {
    snapshot.reset();
    config.on_chat.reset();
    config.on_log.reset();
    config.display_select_tx.reset();
    EXPECT_FALSE(dispatch(msg::ViewerCount{2}));
    EXPECT_FALSE(dispatch(msg::Chat{{"1", "supporter", "x", "y", 1}}));
    EXPECT_FALSE(dispatch(msg::SelectDisplay{1}));
    EXPECT_FALSE(dispatch(msg::SendSas{}));
    EXPECT_EQ(h.snapshot().active_viewers, 0u);
}

// Relay URLs -----------------------------------------------------------------------------------

struct UrlCase {
    const char* name;
    std::string relay;
    std::string ws;
    std::string http;
    friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }
};

class RelayUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RelayUrls, Derive) {
    auto r = derive_relay_urls(GetParam().relay);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->first, GetParam().ws);
    EXPECT_EQ(r->second, GetParam().http);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayUrls,
    ::testing::Values(UrlCase{"NoPath", "https://relay.example", "wss://relay.example/tunnel", "https://relay.example/"},
                      UrlCase{"Slash", "https://relay.example/", "wss://relay.example/tunnel", "https://relay.example/"},
                      UrlCase{"SubPath", "http://r:8080/relay/", "ws://r:8080/relay/tunnel", "http://r:8080/relay/"},
                      UrlCase{"Tunnel", "wss://r/tunnel", "wss://r/tunnel", "https://r/"},
                      UrlCase{"DoubleTunnel", "ws://r/a/tunnel/tunnel", "ws://r/a/tunnel/tunnel", "http://r/a"},
                      UrlCase{"TunnelSlash", "https://r/tunnel/", "wss://r/tunnel/tunnel", "https://r/tunnel/"},
                      UrlCase{"Query", "https://r/x?k=v", "wss://r/x/tunnel?k=v", "https://r/x?k=v"},
                      UrlCase{"ManySlashes", "https://r/x///", "wss://r/x/tunnel", "https://r/x///"},
                      UrlCase{"DefaultPortAndCase", "HTTPS://R.Example:443/", "wss://r.example/tunnel",
                              "https://r.example/"},
                      UrlCase{"UserInfoKept", "https://u:p@r/", "wss://u:p@r/tunnel", "https://u:p@r/"},
                      // A path that starts with an empty segment stays as written (no "/./" put in front).
                      UrlCase{"EmptyFirstSegment", "https://r//x?k=v#f", "wss://r//x/tunnel?k=v#f", "https://r//x?k=v#f"},
                      UrlCase{"EmptyFirstSegmentTunnel", "wss://r//x/tunnel", "wss://r//x/tunnel", "https://r//x"},
                      UrlCase{"OnlyEmptySegments", "https://r//", "wss://r/tunnel", "https://r//"},
                      // A host name that starts with an IPv4 address stays one name.
                      UrlCase{"NameStartingWithAnAddress", "https://10.0.0.1.nip.io:8443/relay",
                              "wss://10.0.0.1.nip.io:8443/relay/tunnel", "https://10.0.0.1.nip.io:8443/relay"}),
    [](const auto& p) { return std::string(p.param.name); });

// Relay URLs are read as a browser reads them; these are the inputs where that differs from RFC 3986.
class BrowserRelayUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BrowserRelayUrls, ReadAsABrowserReadsThem) {
    auto r = derive_relay_urls(GetParam().relay);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->first, GetParam().ws);
    EXPECT_EQ(r->second, GetParam().http);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrowserRelayUrls,
    ::testing::Values(
        UrlCase{"SurroundingBlanks", "  \t https://relay.example/ \n", "wss://relay.example/tunnel",
                "https://relay.example/"},
        UrlCase{"SurroundingControls", "\x01\x1f https://relay.example/x\x0b\x1b", "wss://relay.example/x/tunnel",
                "https://relay.example/x"},
        UrlCase{"TabsAndLineBreaksInside", "ht\ttps://rel\nay.example:84\r\n43/re\tlay/",
                "wss://relay.example:8443/relay/tunnel", "https://relay.example:8443/relay/"},
        UrlCase{"UpperCaseScheme", "HtTpS://Relay.EXAMPLE/", "wss://relay.example/tunnel", "https://relay.example/"},
        UrlCase{"Backslashes", "https:\\\\relay.example\\relay\\", "wss://relay.example/relay/tunnel",
                "https://relay.example/relay/"},
        UrlCase{"BackslashEndsTheHost", "https://relay.example\\tunnel", "wss://relay.example/tunnel",
                "https://relay.example/"},
        UrlCase{"NoSlashesAfterTheScheme", "https:relay.example", "wss://relay.example/tunnel",
                "https://relay.example/"},
        UrlCase{"ExtraSlashesAfterTheScheme", "ws:///relay.example/x", "ws://relay.example/x/tunnel",
                "http://relay.example/x"},
        UrlCase{"DotSegments", "https://relay.example/a/./b/../relay/%2e%2E/x", "wss://relay.example/a/x/tunnel",
                "https://relay.example/a/x"},
        UrlCase{"TrailingDotDot", "https://relay.example/a/b/..", "wss://relay.example/a/tunnel",
                "https://relay.example/a/"},
        UrlCase{"DotDotAboveTheRoot", "https://relay.example/../../tunnel", "wss://relay.example/tunnel",
                "https://relay.example/"},
        UrlCase{"SpaceAndNonAsciiInThePath", "https://relay.example/my relay/\xC3\xA4",
                "wss://relay.example/my%20relay/%C3%A4/tunnel", "https://relay.example/my%20relay/%C3%A4"},
        UrlCase{"QueryWithSpaceAndQuote", "https://relay.example/?a b='c'", "wss://relay.example/tunnel?a%20b=%27c%27",
                "https://relay.example/?a%20b=%27c%27"},
        UrlCase{"FragmentWithSpace", "https://relay.example/#a b", "wss://relay.example/tunnel#a%20b",
                "https://relay.example/#a%20b"},
        UrlCase{"PortWithLeadingZeros", "http://relay.example:08080/", "ws://relay.example:8080/tunnel",
                "http://relay.example:8080/"},
        UrlCase{"DefaultPortWithLeadingZeros", "https://relay.example:0443/", "wss://relay.example/tunnel",
                "https://relay.example/"},
        UrlCase{"EmptyPort", "https://relay.example:/", "wss://relay.example/tunnel", "https://relay.example/"},
        UrlCase{"EmptyUserInformation", "https://:@relay.example/", "wss://relay.example/tunnel",
                "https://relay.example/"},
        UrlCase{"AtSignsInUserInformation", "https://us@er:p@ss@relay.example/",
                "wss://us%40er:p%40ss@relay.example/tunnel", "https://us%40er:p%40ss@relay.example/"},
        UrlCase{"PercentEncodedHost", "https://Relay%2Eexample/", "wss://relay.example/tunnel",
                "https://relay.example/"},
        UrlCase{"ShortHexIpv4", "http://0x7f.1:8080/", "ws://127.0.0.1:8080/tunnel", "http://127.0.0.1:8080/"},
        UrlCase{"SingleNumberIpv4", "http://2130706433/", "ws://127.0.0.1/tunnel", "http://127.0.0.1/"},
        UrlCase{"OctalIpv4WithTrailingDot", "http://0177.0.0.01./", "ws://127.0.0.1/tunnel", "http://127.0.0.1/"}),
    [](const auto& p) { return std::string(p.param.name); });

struct UrlErrorCase {
    const char* name;
    std::string relay;
    friend void PrintTo(const UrlErrorCase& c, std::ostream* os) { *os << c.name; }
};

class BrowserRelayUrlErrors : public ::testing::TestWithParam<UrlErrorCase> {};

TEST_P(BrowserRelayUrlErrors, RefusedAsABrowserRefusesThem) {
    auto r = derive_relay_urls(GetParam().relay);
    ASSERT_FALSE(r) << r->first;
    EXPECT_EQ(r.error().outermost(), "invalid --relay url: " + GetParam().relay);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrowserRelayUrlErrors,
    ::testing::Values(UrlErrorCase{"LastLabelANumberButNoIpv4", "https://relay.example.123/"},
                      UrlErrorCase{"Ipv4PartTooLarge", "http://256.1.1.1/"},
                      UrlErrorCase{"Ipv4LastPartTooLarge", "http://1.2.3.256/"},
                      UrlErrorCase{"Ipv4WithFiveParts", "http://1.2.3.4.5/"},
                      UrlErrorCase{"Ipv4BadOctalDigit", "http://08.0.0.1/"},
                      UrlErrorCase{"PortTooLarge", "https://relay.example:65536/"},
                      UrlErrorCase{"PortNotANumber", "https://relay.example:8o/"},
                      UrlErrorCase{"PercentEncodedSlashInHost", "https://relay%2Fexample/"},
                      UrlErrorCase{"NoHost", "https://"},
                      UrlErrorCase{"OnlyAPort", "https://:8080/"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RelayUrlErrors, SchemeAndParse) {
    auto ftp = derive_relay_urls("ftp://relay.example/");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().outermost(), "unsupported relay scheme: ftp");
    auto bad = derive_relay_urls("relay.example");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "invalid --relay url: relay.example");
    EXPECT_GE(bad.error().depth(), 2u);
    auto secret = derive_relay_urls("https://user:pw@[oops/");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().outermost().find("pw"), std::string::npos);
}

// The relay connection's limits follow the tunnel's timing: every message under way keeps the floor rate, at most the
// loss limit behind, and the reader's waits behind our writes are given to it for what one frame of ours (the write
// buffer) takes at the floor rate, rounded up to the millisecond.
TEST(RelayLimits, PaceFollowsTheTimingAndTheCreditIsOneFrameAtTheFloorRate) {
    using namespace std::chrono_literals;
    struct Row {
        const char* name;
        std::uint64_t floor_rate;
        std::chrono::milliseconds lost_after;
        std::chrono::milliseconds credit;
    };
    const Row rows[] = {
        {"the system's timing", 16u << 10, 40s, 8s},
        {"a faster floor", 64u << 10, 40s, 2s},
        {"a floor that does not divide a frame", 3u << 10, 40s, 42667ms},
        {"a shrunk loss limit", 16u << 10, 1500ms, 8s},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Timing timing;
        timing.relay_floor_rate = r.floor_rate;
        timing.relay_lost_after = r.lost_after;
        const websocket::Limits l = detail::relay_ws_limits(timing);
        EXPECT_EQ(l.max_message_size, detail::kMaxRelayMessage);
        EXPECT_EQ(l.max_frame_size, detail::kMaxRelayMessage);
        EXPECT_EQ(l.oversize, websocket::Oversize::Report);
        EXPECT_EQ(l.oversize_head, proto::Frame::kHeaderLen) << "a dropped message keeps its frame header";
        EXPECT_EQ(l.oversize_ceiling, detail::kRelayMessageCeiling);
        EXPECT_EQ(l.read_buffer, 128u << 10);
        EXPECT_EQ(l.write_buffer, 128u << 10);
        ASSERT_TRUE(l.pace);
        EXPECT_EQ(l.pace->floor_rate, r.floor_rate);
        EXPECT_EQ(l.pace->grace, r.lost_after);
        EXPECT_EQ(l.pace->write_credit, r.credit);
    }
    const websocket::Limits system = detail::relay_ws_limits();
    ASSERT_TRUE(system.pace);
    EXPECT_EQ(system.pace->write_credit, 8s) << "the default timing";
}

TEST(ViewerUrl, Joining) {
    EXPECT_EQ(join_viewer_url("https://r.example/", "/s/123"), "https://r.example/s/123");
    EXPECT_EQ(join_viewer_url("https://r.example/base//", "/s/123"), "https://r.example/base/s/123");
    EXPECT_EQ(join_viewer_url("https://r.example/", "s/123"), "https://r.examples/123");
    EXPECT_EQ(join_viewer_url("https://u:secret@r.example/", "/s/1"), "https://r.example/s/1");
    EXPECT_EQ(join_viewer_url("https://r.example/x?k=v", "/s/1"), "https://r.example/x/s/1?k=v");
    EXPECT_EQ(join_viewer_url("https://r.example/x?k=v", "/s/1?t=2"), "https://r.example/x/s/1?t=2&k=v");
}

}  // namespace
}  // namespace quirn::tunnel::test
