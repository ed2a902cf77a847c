/*
 * Tests the tunnel frame codec: a five-byte header of one kind byte and a big-endian 32-bit stream
 * id, then the payload with no length field. Decoding rejects short messages and unknown kind
 * bytes, and leaves the payload as a view into the message. decode_json reads a payload as a
 * record, refuses trailing non-whitespace, and refuses any payload over Frame::kMaxJsonPayload
 * before parsing it.
 */
#include "quirn/proto/control.hpp"
#include "quirn/proto/frame.hpp"
#include "quirn/proto/heads.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <ostream>

namespace quirn::proto {
namespace {

// Builds Bytes from a literal byte list, so wire forms can be spelled out and compared byte for
// byte.
Bytes bytes(std::initializer_list<std::uint8_t> b) { return Bytes::from(std::vector<std::uint8_t>(b)); }

TEST(Frame, DecodesEndFrameAndEncodesItBack) {
    // Kind byte 0x13 is End and bytes 0,0,0,7 are stream id 7; nothing follows the header, so the
    // payload is empty.
    auto f = Frame::decode(bytes({0x13, 0, 0, 0, 7}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FrameKind::End);
    EXPECT_EQ(f->stream_id, 7u);
    EXPECT_TRUE(f->payload.empty());
    EXPECT_EQ(f->encode(), bytes({0x13, 0, 0, 0, 7}));
}

TEST(Frame, StreamIdIsBigEndianAndSurvivesRoundTrip) {
    Frame f{FrameKind::Data, 0x01020304u, Bytes::copy_of("xyz")};
    // 0x01020304 is written most significant byte first, as 1,2,3,4, after the Data kind byte
    // 0x12; the payload follows without framing.
    EXPECT_EQ(f.encode(), bytes({0x12, 1, 2, 3, 4, 'x', 'y', 'z'}));
    // The largest stream id, with a payload that holds a NUL byte; the length argument keeps the
    // string from stopping at the NUL.
    Frame max{FrameKind::WsBinary, 0xFFFFFFFFu, Bytes::copy_of(std::string("\0\1", 2))};
    auto back = Frame::decode(max.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stream_id, 0xFFFFFFFFu);
    EXPECT_EQ(back->payload, max.payload);
}

TEST(Frame, HeaderIsTheWireFormWithoutThePayload) {
    Frame f{FrameKind::Data, 0x01020304u, Bytes::copy_of("xyz")};
    EXPECT_EQ(f.encode_header(), bytes({0x12, 1, 2, 3, 4}));
    // The first kHeaderLen bytes of the full encoding equal the header, so the header and the
    // payload can be written separately.
    EXPECT_EQ(f.encode().slice(0, Frame::kHeaderLen), f.encode_header());
}

TEST(Frame, DecodedPayloadSharesTheMessageStorage) {
    const Bytes msg = bytes({0x22, 0, 0, 0, 1, 'h', 'i'});
    auto f = Frame::decode(msg);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->payload.shares_storage_with(msg));
    // The payload points five bytes into the message, just past the header, without a copy.
    EXPECT_EQ(f->payload.data(), msg.data() + 5);
}

TEST(Frame, ShortMessagesAreRejectedBeforeTheKindIsLookedAt) {
    // Kind 0xFF is invalid too, yet the error is about length, so the size check runs first; depth
    // 1 means no context wraps the error.
    auto four = Frame::decode(bytes({0xFF, 0, 0, 0}));
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error().outermost(), "tunnel frame too short: 4 bytes (need at least 5)");
    EXPECT_EQ(four.error().depth(), 1u);
    auto empty = Frame::decode(Bytes{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().outermost(), "tunnel frame too short: 0 bytes (need at least 5)");
}

TEST(Frame, EveryKindByteIsClassified) {
    for (int code = 0; code < 256; ++code) {
        // The valid kinds are 0x01, 0x10 to 0x14 and 0x20 to 0x24, eleven codes; every other byte
        // must fail.
        const bool valid = code == 0x01 || (code >= 0x10 && code <= 0x14) || (code >= 0x20 && code <= 0x24);
        auto f = Frame::decode(bytes({static_cast<std::uint8_t>(code), 0, 0, 0, 5, '{'}));
        EXPECT_EQ(static_cast<bool>(f), valid) << code;
        if (valid) {
            EXPECT_EQ(static_cast<int>(f->kind), code);
            // Decode checks neither the payload nor whether the stream id suits the kind.
            EXPECT_EQ(f->stream_id, 5u);
        } else {
            char expected[64];
            // The kind is printed as 0x and two lowercase hex digits, e.g. 0xff for 255.
            std::snprintf(expected, sizeof expected, "unknown tunnel frame kind: 0x%02x", code);
            EXPECT_EQ(f.error().outermost(), expected);
        }
    }
}

TEST(Frame, ControlFrameIsCompactOnStreamZero) {
    msg::Terminate t{"bye now"};
    // Frame::control returns a Result; the message is written as compact JSON with its "type" tag
    // first, and the frame goes on stream 0.
    auto f = Frame::control(t);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FrameKind::Control);
    EXPECT_EQ(f->stream_id, 0u);
    EXPECT_EQ(f->payload.view(), R"({"type":"terminate","reason":"bye now"})");
}

TEST(Frame, JsonFrameCarriesTheRecord) {
    auto f = Frame::json(FrameKind::WsOpened, 9, WsOpenedHead{"chat"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FrameKind::WsOpened);
    EXPECT_EQ(f->stream_id, 9u);
    EXPECT_EQ(f->payload.view(), R"({"subprotocol":"chat"})");
}

TEST(Frame, DecodeJsonAllowsTrailingWhitespaceOnly) {
    Frame ok{FrameKind::WsClose, 1, Bytes::copy_of("{\"code\":1000}\n")};
    auto head = ok.decode_json<WsClosePayload>();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->code, 1000);

    Frame bad{FrameKind::WsClose, 1, Bytes::copy_of("{\"code\":1000}x")};
    // The object is 13 characters long, so the stray x stands at column 14; the reader's message
    // is the root under the tunnel context.
    auto err = bad.decode_json<WsClosePayload>();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().outermost(), "deserialize tunnel json payload");
    EXPECT_EQ(err.error().root(), "trailing characters at line 1 column 14");

    Frame empty{FrameKind::Control, 0, Bytes{}};
    auto none = empty.decode_json<ControlMsg>();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().outermost(), "deserialize tunnel json payload");
}

// The JSON payloads the relay sends are read only up to Frame::kMaxJsonPayload; a larger one fails as an unreadable
// payload of its kind, before the JSON reader sees it.
struct SizeCase {
    const char* name;
    FrameKind kind;
    const char* json;
    std::size_t size;  // the payload's size: the JSON padded with trailing spaces
    bool accepted;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

// Keeps only success or the error, so cases that decode different record types share one
// Result<void>.
template <class T>
Result<void> decode_as(const Frame& f) {
    auto r = f.decode_json<T>();
    if (!r) return std::move(r).error();
    return {};
}

// Chooses the record type by kind; every kind not listed is read as WsClosePayload, which the
// table uses for WsClose.
Result<void> decode_kind(const Frame& f) {
    switch (f.kind) {
        case FrameKind::Control: return decode_as<ControlMsg>(f);
        case FrameKind::HttpHead: return decode_as<HttpRequestHead>(f);
        case FrameKind::WsOpen: return decode_as<WsOpenHead>(f);
        default: return decode_as<WsClosePayload>(f);
    }
}

class JsonPayloadSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(JsonPayloadSize, LimitHolds) {
    const auto& c = GetParam();
    std::string text(c.json);
    // Pads the JSON with spaces up to the case's size; trailing whitespace is accepted, so only
    // the size decides the outcome.
    text.resize(c.size, ' ');
    const auto r = decode_kind(Frame{c.kind, 1, Bytes::from(std::move(text))});
    if (c.accepted) {
        EXPECT_TRUE(r) << r.error().full();
        return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "deserialize tunnel json payload");
    // Over the limit, the size error is the root, wrapped by the same context as any JSON failure;
    // the message names the limit as 1048576 bytes.
    EXPECT_EQ(r.error().root(), "tunnel json payload too large: " + std::to_string(c.size) + " bytes (at most 1048576)");
}

constexpr std::size_t kLimit = Frame::kMaxJsonPayload;
constexpr const char* kControl = R"({"type":"viewer_count","active":3})";
constexpr const char* kHttpHead = R"({"method":"GET","path_and_query":"/","headers":[["a","b"]]})";
constexpr const char* kWsOpen = R"({"path_and_query":"/ws"})";

// For each kind, the payload is accepted at exactly the limit and rejected one byte over; test
// names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Frame, JsonPayloadSize,
    ::testing::Values(SizeCase{"ControlAtLimit", FrameKind::Control, kControl, kLimit, true},
                      SizeCase{"ControlOverLimit", FrameKind::Control, kControl, kLimit + 1, false},
                      SizeCase{"HttpHeadAtLimit", FrameKind::HttpHead, kHttpHead, kLimit, true},
                      SizeCase{"HttpHeadOverLimit", FrameKind::HttpHead, kHttpHead, kLimit + 1, false},
                      SizeCase{"WsOpenAtLimit", FrameKind::WsOpen, kWsOpen, kLimit, true},
                      SizeCase{"WsOpenOverLimit", FrameKind::WsOpen, kWsOpen, kLimit + 1, false},
                      SizeCase{"WsCloseOverLimit", FrameKind::WsClose, R"({"code":1000})", kLimit + 1, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A 64 MiB control frame of a million-fold array costs nothing to refuse: no node is built for it.
TEST(Frame, HugeControlFrameIsRefusedAtOnce) {
    std::string text(64u << 20, ',');  // "[0,0,...,0]"
    text.front() = '[';
    for (std::size_t i = 1; i < text.size(); i += 2) text[i] = '0';
    text[text.size() - 2] = '0';
    text.back() = ']';
    const Frame f{FrameKind::Control, 0, Bytes::from(std::move(text))};
    rusage before{};
    // Peak resident size and a clock are read around the decode, to show that the payload is
    // neither parsed nor copied.
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    auto r = f.decode_json<ControlMsg>();
    const auto took = std::chrono::steady_clock::now() - start;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(), "tunnel json payload too large: 67108864 bytes (at most 1048576)");
    EXPECT_LT(took, std::chrono::milliseconds(500));  // microseconds in fact; parsing it took 9 s and 3.9 GB
    // With ru_maxrss in KiB, as the failure note has it, peak memory may grow by less than 1 MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1024) << "KiB";
}

}  // namespace
}  // namespace quirn::proto
