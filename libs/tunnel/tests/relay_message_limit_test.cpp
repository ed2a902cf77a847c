// Relay messages over the relay connection's limit (kMaxRelayMessage), sent by the stand-in relay to a registered
// client in front of the stand-in engine: such a message ends the stream it names with a StreamError, a control frame
// over it is ignored, and the connection with its other streams goes on; a message at the limit passes. One over the
// limit that keeps the pace is read to its end however long that takes, with the same outcome.
#include "engine_standin.hpp"
#include "tunnel_harness.hpp"

#include "quirn/testing/log_capture.hpp"
#include "quirn/testing/tcp_forwarder.hpp"

#include <gtest/gtest.h>

namespace quirn::tunnel::test {
namespace {

using proto::Frame;
using proto::FrameKind;
using quirn::test::StandinEngine;
using quirn::test::kStandinPassword;
using quirn::test::LogCapture;
namespace msg = proto::msg;

Frame http_head(std::uint32_t id, const char* method, const char* path) {
    auto f = Frame::json(FrameKind::HttpHead, id, proto::HttpRequestHead{method, path, {}});
    EXPECT_TRUE(f);
    return std::move(*f);
}

// A frame whose whole message is `message_size` bytes: the header and a payload of the rest.
Frame sized(FrameKind kind, std::uint32_t id, std::size_t message_size) {
    return Frame{kind, id, Bytes::from(std::string(message_size - Frame::kHeaderLen, 'x'))};
}

std::string too_large(std::size_t message_size) {
    return "relay message too large: " + std::to_string(message_size) + " bytes (at most " +
           std::to_string(kMaxRelayMessage) + ")";
}

// The client reaches the relay through a forwarder, which can slow the relay's line down.
class RelayMessageLimit : public ::testing::Test {
protected:
    explicit RelayMessageLimit(Timing timing = fast_timing()) : h(timing) {}

    void SetUp() override {
        auto started = relay_standin::RelayStandin::start();
        ASSERT_TRUE(started) << started.error().outermost();
        relay = std::move(*started);
        front.emplace(relay->port());
        ASSERT_TRUE(h.connect_with_engine(front->http_url(), engine.port(), kStandinPassword));
    }

    // The frames the client sent for stream `id`, in order.
    std::vector<Frame> frames_of(std::uint32_t id) const {
        std::vector<Frame> out;
        for (const auto& r : relay->received()) {
            if (r.frame.stream_id == id && r.frame.kind != FrameKind::Control) out.push_back(r.frame);
        }
        return out;
    }
    bool has_frame(std::uint32_t id, FrameKind kind) const {
        const auto frames = frames_of(id);
        return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.kind == kind; });
    }
    std::vector<std::string> stream_errors(std::uint32_t id) const {
        std::vector<std::string> out;
        for (const auto& f : frames_of(id)) {
            if (f.kind == FrameKind::StreamError) out.emplace_back(f.payload.view());
        }
        return out;
    }
    // The body of stream `id`'s answer.
    std::string answer_body(std::uint32_t id) const {
        std::string body;
        for (const auto& f : frames_of(id)) {
            if (f.kind == FrameKind::Data) body += f.payload.view();
        }
        return body;
    }
    // The connection is the one of the start: no second registration, no second WebSocket.
    void expect_same_connection() const {
        EXPECT_EQ(relay->registers().size(), 1u);
        EXPECT_EQ(relay->ws_connections(), 1u);
        EXPECT_EQ(h.snapshot().phase, ConnectionPhase::Connected);
    }

    LogCapture log;  // outlives the harness
    StandinEngine engine;
    std::unique_ptr<relay_standin::RelayStandin> relay;
    std::optional<quirn::test::TcpForwarder> front;
    Harness h;
};

TEST_F(RelayMessageLimit, OversizedStreamFrameEndsOnlyItsStream) {
    // Stream 7 uploads a body that stays open; its next piece is one byte over the limit.
    ASSERT_TRUE(relay->send_frame(http_head(7, "POST", "/sink")));
    ASSERT_TRUE(relay->send_frame(sized(FrameKind::Data, 7, kMaxRelayMessage + 1)));
    // A request on another stream behind it, and an oversized message for a stream that is not open.
    ASSERT_TRUE(relay->send_frame(http_head(8, "GET", "/api/info")));
    ASSERT_TRUE(relay->send_frame(Frame{FrameKind::End, 8, Bytes()}));
    ASSERT_TRUE(relay->send_frame(sized(FrameKind::WsBinary, 99, kMaxRelayMessage + 1000)));
    ASSERT_TRUE(relay->wait_until(
        [&] { return has_frame(8, FrameKind::End) && has_frame(7, FrameKind::StreamError) &&
                     has_frame(99, FrameKind::StreamError); },
        kPatience));

    EXPECT_EQ(stream_errors(7), std::vector<std::string>{too_large(kMaxRelayMessage + 1)});
    EXPECT_FALSE(has_frame(7, FrameKind::HttpResponse)) << "the engine never saw the whole body";
    EXPECT_EQ(stream_errors(99), std::vector<std::string>{too_large(kMaxRelayMessage + 1000)})
        << "the relay learns that its message was dropped";
    EXPECT_TRUE(has_frame(8, FrameKind::HttpResponse));
    EXPECT_NE(answer_body(8).find("\"instance\""), std::string::npos) << answer_body(8);
    EXPECT_TRUE(stream_errors(8).empty());
    EXPECT_TRUE(log.has("[warning] tunnel relay message too large stream_id=7 bytes=" +
                        std::to_string(kMaxRelayMessage + 1)));
    // Stream 7's entry is gone: more of its body is not delivered anywhere and gets no answer.
    ASSERT_TRUE(relay->send_frame(Frame{FrameKind::Data, 7, Bytes::copy_of("late")}));
    ASSERT_TRUE(relay->send(msg::ViewerCount{2}));
    ASSERT_TRUE(eventually([&] { return h.snapshot().active_viewers == 2; }));
    EXPECT_EQ(stream_errors(7).size(), 1u);
    expect_same_connection();
    EXPECT_TRUE(h.logs().empty());
}

TEST_F(RelayMessageLimit, MessageAtTheLimitPasses) {
    ASSERT_TRUE(relay->send_frame(http_head(9, "POST", "/sink")));
    ASSERT_TRUE(relay->send_frame(sized(FrameKind::Data, 9, kMaxRelayMessage)));
    ASSERT_TRUE(relay->send_frame(Frame{FrameKind::End, 9, Bytes()}));
    ASSERT_TRUE(relay->wait_until([&] { return has_frame(9, FrameKind::End) || has_frame(9, FrameKind::StreamError); },
                                  kPatience));
    EXPECT_TRUE(stream_errors(9).empty());
    EXPECT_EQ(answer_body(9), R"({"body_len":)" + std::to_string(kMaxEngineWsMessage) + "}");
    expect_same_connection();
}

TEST_F(RelayMessageLimit, OversizedControlFrameIsIgnored) {
    ASSERT_TRUE(relay->send_frame(sized(FrameKind::Control, 0, kMaxRelayMessage + 1)));
    ASSERT_TRUE(relay->send(msg::ViewerCount{3}));
    ASSERT_TRUE(eventually([&] { return h.snapshot().active_viewers == 3; })) << "the next control frame works";
    EXPECT_TRUE(log.has("[warning] invalid control frame from relay err=" + too_large(kMaxRelayMessage + 1)));
    EXPECT_TRUE(stream_errors(0).empty());
    expect_same_connection();
}

// Relay messages must keep to 1 MiB a second, at most 1 s behind; the relay's line brings 4 MiB a second.
class PacedRelayLine : public RelayMessageLimit {
protected:
    static Timing paced() {
        Timing t = fast_timing();
        t.relay_ping_after = 500ms;
        t.relay_lost_after = 1s;
        t.relay_floor_rate = 1u << 20;
        return t;
    }
    PacedRelayLine() : RelayMessageLimit(paced()) {}
};

TEST_F(PacedRelayLine, OversizedMessageKeepingThePaceEndsOnlyItsStream) {
    // 16 MiB and 512 KiB at four times the floor rate take about 4 s, four times as long as the message may fall
    // behind.
    constexpr std::size_t kSize = kMaxRelayMessage + (512u << 10);
    front->limit_rate(quirn::test::Direction::ToClient, 4u << 20);
    ASSERT_TRUE(relay->send_frame(http_head(7, "POST", "/sink")));
    ASSERT_TRUE(relay->send_frame(sized(FrameKind::Data, 7, kSize)));
    ASSERT_TRUE(relay->send_frame(http_head(8, "GET", "/api/info")));
    ASSERT_TRUE(relay->send_frame(Frame{FrameKind::End, 8, Bytes()}));
    ASSERT_TRUE(relay->wait_until([&] { return has_frame(8, FrameKind::End) && has_frame(7, FrameKind::StreamError); },
                                  kPatience));
    EXPECT_EQ(stream_errors(7), std::vector<std::string>{too_large(kSize)});
    EXPECT_NE(answer_body(8).find("\"instance\""), std::string::npos) << "the next request is answered";
    expect_same_connection();
    EXPECT_TRUE(h.logs().empty());
}

}  // namespace
}  // namespace quirn::tunnel::test
