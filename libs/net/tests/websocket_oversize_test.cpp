// Messages over the receiver's size limit: by default the read fails; with Oversize::Report a binary message is read
// on and dropped without being held (its first bytes and its size are reported) and the connection goes on, while the
// keep-alive still counts every piece of it. Dropping is bounded: a message announced past the ceiling, or one over
// the limit that falls behind the pace, ends the connection with close code 1009. With a pace, a message of any size
// must arrive at the floor rate or faster, or the connection ends with close code 1008; one that keeps the pace is
// read to its end however long it takes. Our messages leave in frames of the write buffer, so a ping of the peer's is
// answered while we write; the reader's wait for that answer is given to the peer's message up to the write credit.
#include "quirn/net/websocket.hpp"

#include "websocket_pair.hpp"

#include "quirn/testing/net.hpp"
#include "quirn/testing/tcp_forwarder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

// The sanitizers' allocators call hooks on every allocation: the largest one made while a message is read shows
// whether the receiver held the message. Plain builds have no such hook.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUIRN_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUIRN_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef QUIRN_ALLOCATION_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace quirn::websocket {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using test::run_async;
using test::TcpForwarder;

constexpr auto kPatience = std::chrono::milliseconds(30'000);
constexpr std::size_t kLimit = 1u << 20;
constexpr std::size_t kHead = 8;
constexpr std::uint64_t kCeiling = 24 * kLimit;
const std::string kTooBig = "The WebSocket message exceeded the locally configured limit";

Limits client_limits(Oversize oversize) {
    Limits l;
    l.max_message_size = kLimit;
    l.max_frame_size = kLimit;
    l.oversize = oversize;
    l.oversize_head = kHead;
    l.oversize_ceiling = kCeiling;
    return l;
}

// `size` bytes counting up from 0 (mod 251), so the first bytes of a message are known and differ between offsets.
Bytes counting_bytes(std::size_t size) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return Bytes::from(std::move(v));
}

// One frame of a message of the server's (unmasked, binary): its first or a later one, its last or not.
std::string server_fragment(bool first, bool last, std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>((last ? 0x80 : 0x00) | (first ? 0x02 : 0x00)));
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(payload.size()));
    } else {
        frame.push_back('\x7e');
        frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    frame.append(payload);
    return frame;
}

const std::string kPing("\x89\x00", 2);

// The largest single allocation while watching.
class LargestAllocation {
public:
    static bool available() {
#ifdef QUIRN_ALLOCATION_HOOKS
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
        return installed;
#else
        return false;
#endif
    }
    static void start() {
        largest_ = 0;
        watching_ = true;
    }
    static std::size_t stop() {
        watching_ = false;
        return largest_.load();
    }

private:
    static void on_malloc(const volatile void*, std::size_t size) {
        if (!watching_.load(std::memory_order_relaxed)) return;
        std::size_t seen = largest_.load(std::memory_order_relaxed);
        while (size > seen && !largest_.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    static void on_free(const volatile void*) {}

    static inline std::atomic<bool> watching_{false};
    static inline std::atomic<std::size_t> largest_{0};
};

using Pair = test::WsPair;

// The server sends `m` while the client receives; what the client got (a failed send when it got a message).
asio::awaitable<Result<std::optional<Message>>> send_and_receive(Pair& pair, Message m) {
    auto sending = pair.server.sender.send(std::move(m));
    auto receiving = pair.client.receiver.recv();
    auto [sent, got] = co_await (std::move(sending) && std::move(receiving));
    if (got && !sent) co_return std::move(sent).error();
    co_return std::move(got);
}

class Oversized : public ::testing::Test {
protected:
    void open(Oversize oversize) { open(client_limits(oversize)); }
    void open(const Limits& limits) {
        auto opened = run_async(rt, test::open_ws_pair(acceptor, front.port(), limits));
        ASSERT_TRUE(opened) << opened.error().full();
        pair = std::move(*opened);
    }
    Result<std::optional<Message>> exchange(Message m) { return run_async(rt, send_and_receive(pair, std::move(m))); }

    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    TcpForwarder front{acceptor.local_endpoint().port()};
    Pair pair;
};

struct SizeCase {
    const char* name;
    std::size_t size;
    bool oversized;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class ReportedSizes : public Oversized, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ReportedSizes, BinaryMessageOverTheLimitIsReportedAndTheConnectionGoesOn) {
    const auto& c = GetParam();
    open(Oversize::Report);
    const Bytes sent = counting_bytes(c.size);
    auto m = exchange(Message::binary(sent));
    ASSERT_TRUE(m && *m) << (m ? "ended" : m.error().full());
    if (c.oversized) {
        EXPECT_EQ((*m)->kind, MessageKind::Oversized);
        EXPECT_EQ((*m)->full_size, c.size);
        EXPECT_EQ((*m)->data.view(), sent.view().substr(0, kHead)) << "the message's first bytes";
    } else {
        EXPECT_EQ((*m)->kind, MessageKind::Binary);
        EXPECT_EQ((*m)->full_size, 0u);
        EXPECT_TRUE((*m)->data.view() == sent.view()) << "the whole message";
    }
    // The next messages arrive whole: the dropped rest was read to the message's end.
    auto next = exchange(Message::binary(counting_bytes(3)));
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->kind, MessageKind::Binary);
    EXPECT_EQ((*next)->data.view(), counting_bytes(3).view());
    auto text = exchange(Message::text("still here"));
    ASSERT_TRUE(text && *text);
    EXPECT_EQ((*text)->kind, MessageKind::Text);
    EXPECT_EQ((*text)->data.view(), "still here");
}

INSTANTIATE_TEST_SUITE_P(Oversize, ReportedSizes,
                         ::testing::Values(SizeCase{"Empty", 0, false}, SizeCase{"AtTheLimit", kLimit, false},
                                           SizeCase{"OneByteOver", kLimit + 1, true},
                                           SizeCase{"TwentyTimesTheLimit", 20 * kLimit + 3, true},
                                           SizeCase{"AtTheCeiling", kCeiling, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Oversized, ReceiverHoldsAtMostTheLimitOfAMessageOverIt) {
    if (!LargestAllocation::available()) GTEST_SKIP() << "needs a sanitizer's allocation hooks";
    open(Oversize::Report);
    // A message at the limit is held whole (the hooks see it); one of 16 times the limit is not.
    const Bytes at_limit = counting_bytes(kLimit);
    LargestAllocation::start();
    auto whole = exchange(Message::binary(at_limit));
    const std::size_t largest_whole = LargestAllocation::stop();
    ASSERT_TRUE(whole && *whole);
    EXPECT_GE(largest_whole, kLimit);

    const Bytes huge = counting_bytes(16 * kLimit);
    LargestAllocation::start();
    auto dropped = exchange(Message::binary(huge));
    const std::size_t largest_dropped = LargestAllocation::stop();
    ASSERT_TRUE(dropped && *dropped);
    EXPECT_EQ((*dropped)->kind, MessageKind::Oversized);
    EXPECT_EQ((*dropped)->full_size, 16 * kLimit);
    // The read buffer of the limit and one byte, in storage with its bookkeeping; never the message.
    EXPECT_LE(largest_dropped, kLimit + 4096);
}

TEST_F(Oversized, TextOverTheLimitFailsTheReadAsWithoutTheOption) {
    open(Oversize::Report);
    auto m = exchange(Message::text(std::string(kLimit + 1, 'a')));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outermost(), kTooBig);
}

TEST_F(Oversized, WithoutTheOptionAMessageOverTheLimitFailsTheRead) {
    open(Oversize::Fail);
    auto at_limit = exchange(Message::binary(counting_bytes(kLimit)));
    ASSERT_TRUE(at_limit && *at_limit);
    EXPECT_EQ((*at_limit)->kind, MessageKind::Binary);
    auto over = exchange(Message::binary(counting_bytes(kLimit + 1)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().outermost(), kTooBig);
}

TEST_F(Oversized, PeerSilentInTheDroppedRestIsLost) {
    // Three times the limit of an announced sixteen arrive, then nothing: the dropped pieces counted as data until
    // the silence, which the keep-alive catches.
    open(Oversize::Report);
    front.freeze(test::server_binary_frame_head(16 * kLimit) + std::string(3 * kLimit, 'x'));
    pair.client.receiver.start_keep_alive({std::chrono::milliseconds(50), std::chrono::milliseconds(300)});
    auto m = run_async(rt, pair.client.receiver.recv());
    ASSERT_FALSE(m) << "nothing of the half message is handed out";
    EXPECT_EQ(m.error().outermost(), "no data from the peer for 300 ms");
}

TEST_F(Oversized, ReportedMessagesNotTakenStopTheKeepAliveClock) {
    // Three oversized messages: two wait in the read-ahead queue, the reader holds the third. The receiving side
    // takes nothing for three limits, then takes all three; only after that the silence counts.
    open(Oversize::Report);
    constexpr auto kLost = std::chrono::milliseconds(200);
    const std::size_t handshake = front.forwarded_to_clients();
    const std::size_t size = kLimit + 100;
    for (int i = 0; i < 3; ++i) {
        auto sent = run_async(rt, pair.server.sender.send(Message::binary(counting_bytes(size))));
        ASSERT_TRUE(sent) << sent.error().full();
    }
    // Each: its payload and at least one 10-byte frame head.
    ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_clients() >= handshake + 3 * (10 + size); },
                                 kPatience));
    front.freeze();
    // Started once the messages are on their way in, so that a slow sender cannot count as silence.
    pair.client.receiver.start_keep_alive({std::chrono::milliseconds(50), kLost});
    std::this_thread::sleep_for(3 * kLost);
    for (int i = 0; i < 3; ++i) {
        auto m = run_async(rt, pair.client.receiver.recv());
        ASSERT_TRUE(m && *m) << i;
        EXPECT_EQ((*m)->kind, MessageKind::Oversized);
        EXPECT_EQ((*m)->full_size, size);
    }
    auto m = run_async(rt, pair.client.receiver.recv());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outermost(), "no data from the peer for 200 ms");
}

// The client's next message or error, while `front` writes a few more bytes to it every 20 ms from the test's
// thread: a peer that keeps sending, so that only the receiver's own bounds end what it is reading.
Result<std::optional<Message>> recv_while_trickling(async::Runtime& rt, Receiver& rx, TcpForwarder& front) {
    auto got = asio::co_spawn(asio::make_strand(rt.executor()), rx.recv(), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the receiver is still held in the message";
            std::abort();
        }
        front.write_to_frozen(std::string(10, 'x'));
    }
    return got.get();
}

struct EndlessCase {
    const char* name;
    std::uint64_t announced;  // by the head of the one frame the peer starts
    std::optional<MessagePace> pace;
    std::string error;
    std::size_t first = kLimit + 100;  // the message's bytes that come at once, before the trickle
    std::uint16_t close_code = 1009;
    // A whole message of this many bytes that comes before the endless one (0: none): at once, or with its last
    // 100 bytes this long after the rest.
    std::size_t before = 0;
    std::chrono::milliseconds before_last_after{0};
    friend void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }
};

class EndlessMessage : public Oversized, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessMessage, EndsTheConnectionWithACloseCode) {
    // The peer's own side stops writing frames; in its place the client gets the head of one large frame, some of
    // its bytes and then a trickle of them that never ends. The client's bytes still reach the peer.
    const auto& c = GetParam();
    Limits limits = client_limits(Oversize::Report);
    limits.pace = c.pace;
    open(limits);
    std::string before;
    if (c.before > 0) before = test::server_binary_frame_head(c.before) + std::string(c.before, 'b');
    const std::string endless = test::server_binary_frame_head(c.announced) + std::string(c.first, 'x');
    auto started = std::chrono::steady_clock::now();  // before any byte of the endless message can arrive
    if (c.before_last_after > std::chrono::milliseconds(0)) {
        front.freeze(before.substr(0, before.size() - 100), test::Freeze::ServerToClient);
        std::this_thread::sleep_for(c.before_last_after);
        started = std::chrono::steady_clock::now();
        front.write_to_frozen(before.substr(before.size() - 100) + endless);
    } else {
        front.freeze(before + endless, test::Freeze::ServerToClient);
    }
    if (c.before > 0) {
        auto whole = run_async(rt, pair.client.receiver.recv());
        ASSERT_TRUE(whole && *whole) << (whole ? "ended" : whole.error().full());
        if (c.before > kLimit) {
            EXPECT_EQ((*whole)->kind, MessageKind::Oversized);
            EXPECT_EQ((*whole)->full_size, c.before);
        } else {
            EXPECT_EQ((*whole)->data.size(), c.before);
        }
    }
    auto m = recv_while_trickling(rt, pair.client.receiver, front);
    ASSERT_FALSE(m) << "nothing of the message is handed out";
    EXPECT_EQ(m.error().outermost(), c.error);
    // Timed from its own first piece: it had the whole grace, whatever came before it.
    if (c.pace) {
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.pace->grace);
    }
    auto close = run_async(rt, pair.server.receiver.recv());
    ASSERT_TRUE(close && *close) << (close ? "ended" : close.error().full());
    EXPECT_EQ((*close)->kind, MessageKind::Close);
    EXPECT_EQ((*close)->close_code, std::optional<std::uint16_t>(c.close_code));
}

// Pace: at least 1 MiB a second, at most 300 ms behind.
constexpr MessagePace kPace{std::chrono::milliseconds(300), 1u << 20};
// At least 16 KiB a second, at most 1 s behind: a whole MiB took 64 s at that rate.
constexpr MessagePace kSlowPace{std::chrono::milliseconds(1000), 16u << 10};

INSTANTIATE_TEST_SUITE_P(
    Oversize, EndlessMessage,
    ::testing::Values(
        EndlessCase{"AnnouncingTwoToTheSixtyThreeMinusOne", (std::uint64_t{1} << 63) - 1, std::nullopt,
                    "message too large to read: at least 9223372036854775807 bytes (at most 25165824)"},
        EndlessCase{"AnnouncingOneByteOverTheCeiling", kCeiling + 1, std::nullopt,
                    "message too large to read: at least 25165825 bytes (at most 25165824)"},
        // The limit's worth that came at once gives it no more than the 300 ms.
        EndlessCase{"AtTheCeilingTooSlowly", kCeiling, kPace,
                    "message over the limit arriving slower than 1048576 bytes/s (300 ms behind)"},
        // The limit is never reached by the trickle: the announcement alone starts the clock.
        EndlessCase{"AnnouncedOverTheLimitTooSlowly", 2 * kLimit, kPace,
                    "message over the limit arriving slower than 1048576 bytes/s (300 ms behind)", 100},
        // Under the limit: only the pace ends it.
        EndlessCase{"AnnouncedUnderTheLimitTrickledInto", kLimit / 2, kPace,
                    "message of at least 524288 bytes arriving slower than 1048576 bytes/s (300 ms behind)", 100,
                    1008},
        // Exactly the limit is under it.
        EndlessCase{"AtTheLimitTrickledInto", kLimit, kPace,
                    "message of at least 1048576 bytes arriving slower than 1048576 bytes/s (300 ms behind)", 100,
                    1008},
        // Under the limit after one over it that was dropped: timed as a message under the limit, by its own size.
        EndlessCase{"UnderTheLimitAfterADroppedOneOverIt", kLimit / 2, kPace,
                    "message of at least 524288 bytes arriving slower than 1048576 bytes/s (300 ms behind)", 100,
                    1008, kLimit + 100},
        // Timed from its own first piece: nothing of the whole MiB before it carries over. That message's last bytes
        // came 400 ms after the rest, so its own deadline was 600 ms away when it ended; the trickled message that
        // follows has the whole second.
        EndlessCase{"TrickledIntoAfterALargeMessage", kLimit / 2, kSlowPace,
                    "message of at least 524288 bytes arriving slower than 16384 bytes/s (1000 ms behind)", 100, 1008,
                    kLimit, std::chrono::milliseconds(400)}),
    [](const auto& p) { return std::string(p.param.name); });

// A message that keeps the pace (at most 2 s behind 256 KiB a second) arriving in 32 pieces, each sent on a fixed
// schedule; then the peer stays quiet for twice the grace, past any bound the message had, and sends one more
// message.
struct PacedCase {
    const char* name;
    std::size_t size;
    std::chrono::milliseconds takes;  // the message's pieces spread over this time
    friend void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }
};

class PacedMessage : public Oversized, public ::testing::WithParamInterface<PacedCase> {};

TEST_P(PacedMessage, IsReadToItsEndAndTheQuietAfterItEndsNothing) {
    const auto& c = GetParam();
    constexpr MessagePace kFloor{std::chrono::seconds(2), 256u << 10};
    Limits limits = client_limits(Oversize::Report);
    limits.pace = kFloor;
    open(limits);
    constexpr std::size_t kPieces = 32;
    const std::size_t piece = c.size / kPieces;
    front.freeze(test::server_binary_frame_head(c.size), test::Freeze::ServerToClient);
    auto got = asio::co_spawn(asio::make_strand(rt.executor()), pair.client.receiver.recv(), asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_until(start + c.takes * i / kPieces);
        front.write_to_frozen(std::string(piece, static_cast<char>('a' + i % 26)));
    }
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
    auto m = got.get();
    ASSERT_TRUE(m && *m) << (m ? "ended" : m.error().full());
    if (c.size <= kLimit) {
        EXPECT_EQ((*m)->kind, MessageKind::Binary);
        ASSERT_EQ((*m)->data.size(), c.size);
        EXPECT_EQ((*m)->data.view().substr(c.size - piece), std::string(piece, static_cast<char>('a' + 31 % 26)));
    } else {
        EXPECT_EQ((*m)->kind, MessageKind::Oversized);
        EXPECT_EQ((*m)->full_size, c.size);
        EXPECT_EQ((*m)->data.view(), std::string(kHead, 'a'));
    }
    // Quiet for twice the grace: no bound of the message that ended is left to end the connection.
    std::this_thread::sleep_for(2 * kFloor.grace);
    front.write_to_frozen(std::string("\x82\x03" "abc", 5));
    auto next = run_async(rt, pair.client.receiver.recv());
    ASSERT_TRUE(next && *next) << (next ? "ended" : next.error().full());
    EXPECT_EQ((*next)->kind, MessageKind::Binary);
    EXPECT_EQ((*next)->data.view(), "abc");
}

INSTANTIATE_TEST_SUITE_P(
    Pace, PacedMessage,
    ::testing::Values(
        // Exactly the floor rate: complete after about 4 s, twice the grace.
        PacedCase{"AtTheFloorRate", kLimit, std::chrono::seconds(4)},
        // Over the limit at four times the floor rate, for half as long again as the grace: read on to its end and
        // dropped.
        PacedCase{"OverTheLimitAtFourTimesTheFloorRate", 3 * kLimit, std::chrono::seconds(3)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Oversized, MessageThatKeptThePaceAndThenStopsIsEnded) {
    // 8 KiB every 20 ms (400 KiB/s against a floor of 256 KiB/s) for longer than the grace, so the message is past its
    // first deadline; then nothing more of it comes. A grace of a second: the test's thread may stand still that long
    // on a loaded machine without the message falling behind.
    constexpr MessagePace kFloor{std::chrono::milliseconds(1000), 256u << 10};
    constexpr int kPieces = 60;
    Limits limits = client_limits(Oversize::Report);
    limits.pace = kFloor;
    open(limits);
    front.freeze(test::server_binary_frame_head(kLimit / 2), test::Freeze::ServerToClient);
    auto got = asio::co_spawn(asio::make_strand(rt.executor()), pair.client.receiver.recv(), asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    // Each piece is worth 31 ms at the floor rate and comes 20 ms after the one before, so it moves the deadline on to
    // a grace after it: nothing may end the message before its last piece is sent. Counted are the pieces sent
    // before the receiver had ended it.
    int sent = 0;
    for (; sent < kPieces; ++sent) {
        std::this_thread::sleep_until(start + sent * std::chrono::milliseconds(20));
        if (got.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        front.write_to_frozen(std::string(8u << 10, 'p'));
    }
    const bool ended = got.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_FALSE(ended) << "ended by the time " << sent << " of " << kPieces
                        << " pieces were sent, while the message kept the pace";
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready) << "the stopped message still holds the receiver";
    auto m = got.get();
    ASSERT_FALSE(m) << (m && *m ? "a message was handed out" : "the stream ended");
    EXPECT_EQ(m.error().outermost(),
              "message of at least 524288 bytes arriving slower than 262144 bytes/s (1000 ms behind)");
    auto close = run_async(rt, pair.server.receiver.recv());
    ASSERT_TRUE(close && *close) << (close ? "ended" : close.error().full());
    EXPECT_EQ((*close)->close_code, std::optional<std::uint16_t>(1008));
}

// The peer pings between the fragments of its own message while a long message of ours goes to it slowly: the
// answer to the ping waits for our message, and the reader with it. That wait is ours: the peer's message, which
// comes at five times the floor rate, is read whole, and ours arrives whole on the same connection.
TEST_F(Oversized, PeersMessageIsNotTimedWhileItsPingWaitsForAMessageOfOurs) {
    Limits limits = client_limits(Oversize::Report);
    limits.pace = MessagePace{std::chrono::milliseconds(300), 16u << 10};
    open(limits);
    // Ours: 1 MiB that the peer takes at 512 KiB a second (about 2 s), through a socket holding at most 16 KiB unsent.
    constexpr std::size_t kOurs = 1u << 20;
    front.freeze({}, test::Freeze::ServerToClient);
    front.limit_rate(test::Direction::ToServer, 512u << 10);
    pair.client.sender.limit_unsent(16u << 10);
    const std::size_t before = front.forwarded_to_servers();
    auto sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                  pair.client.sender.send(Message::binary(counting_bytes(kOurs))), asio::use_future);
    auto arriving =
        asio::co_spawn(asio::make_strand(rt.executor()), pair.server.receiver.recv(), asio::use_future);
    ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_servers() >= before + (64u << 10); }, kPatience));
    // Theirs: 8 fragments of 16 KiB, 200 ms apart (80 KiB/s), a ping after the first.
    constexpr std::size_t kFragment = 16u << 10;
    constexpr int kFragments = 8;
    auto fragment = [&](int i) {
        std::string frame;
        frame.push_back(static_cast<char>((i == kFragments - 1 ? 0x80 : 0x00) | (i == 0 ? 0x02 : 0x00)));
        frame.push_back('~');
        frame.push_back(static_cast<char>(kFragment >> 8));
        frame.push_back(static_cast<char>(kFragment & 0xFF));
        return frame + std::string(kFragment, static_cast<char>('a' + i));
    };
    auto got = asio::co_spawn(asio::make_strand(rt.executor()), pair.client.receiver.recv(), asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    front.write_to_frozen(fragment(0) + std::string("\x89\x00", 2));
    for (int i = 1; i < kFragments; ++i) {
        std::this_thread::sleep_until(start + i * std::chrono::milliseconds(200));
        front.write_to_frozen(fragment(i));
    }
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
    auto m = got.get();
    ASSERT_TRUE(m && *m) << (m ? "ended" : m.error().full());
    EXPECT_EQ((*m)->kind, MessageKind::Binary);
    ASSERT_EQ((*m)->data.size(), kFragments * kFragment);
    EXPECT_EQ((*m)->data.view().substr(kFragments * kFragment - 3), "hhh");
    ASSERT_EQ(sending.wait_for(kPatience), std::future_status::ready);
    auto sent = sending.get();
    EXPECT_TRUE(sent) << sent.error().full();
    ASSERT_EQ(arriving.wait_for(kPatience), std::future_status::ready);
    auto ours = arriving.get();
    ASSERT_TRUE(ours && *ours) << (ours ? "ended" : ours.error().full());
    EXPECT_EQ((*ours)->data.size(), kOurs);
}

// While a long message of ours goes to a peer that reads slowly, the peer sends a fragmented message of its own well
// above the floor rate, with a ping after its first fragment, and sends the rest only once our answer to the ping
// has reached it. Our message leaves in frames of the write buffer, so the answer goes out between two of them, long
// before our message ends: both messages arrive whole on the same connection. (In one frame the answer would wait
// for our whole message, longer than the peer's message may stand.)
struct PongWaitCase {
    const char* name;
    MessagePace pace;
    std::size_t frame;          // Limits::write_buffer
    std::size_t ours;           // our message's bytes
    std::size_t peer_reads;     // bytes a second
    int peer_receive_buffer;    // SO_RCVBUF of the peer's side of the connection (0: the system's)
    std::size_t fragment;       // each of the peer's fragments
    int fragments;
    std::size_t peer_sends;     // bytes a second
    std::chrono::seconds patience;
    friend void PrintTo(const PongWaitCase& c, std::ostream* os) { *os << c.name; }
};

class PongWait : public Oversized, public ::testing::WithParamInterface<PongWaitCase> {};

TEST_P(PongWait, PeersMessageArrivesWhileWeWrite) {
    const auto& c = GetParam();
    Limits limits = client_limits(Oversize::Report);
    limits.max_message_size = std::max<std::size_t>(kLimit, c.fragment * c.fragments);
    limits.max_frame_size = limits.max_message_size;
    limits.write_buffer = c.frame;
    limits.pace = c.pace;
    // Shared with the forwarder's thread, which feeds it.
    auto pongs = std::make_shared<test::ClientFrames>();
    TcpForwarder slow(acceptor.local_endpoint().port(), {.client_receive_buffer = c.peer_receive_buffer});
    auto opened = run_async(rt, test::open_ws_pair(acceptor, slow.port(), limits));
    ASSERT_TRUE(opened) << opened.error().full();
    pair = std::move(*opened);
    Pair& p = pair;
    slow.freeze({}, test::Freeze::ServerToClient);
    slow.limit_rate(test::Direction::ToServer, c.peer_reads);
    p.client.sender.limit_unsent(16u << 10);
    slow.watch_to_servers([pongs](std::string_view bytes) { pongs->feed(bytes); });
    const std::size_t before = slow.forwarded_to_servers();
    auto sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                  p.client.sender.send(Message::binary(counting_bytes(c.ours))), asio::use_future);
    auto arriving = asio::co_spawn(asio::make_strand(rt.executor()), p.server.receiver.recv(), asio::use_future);
    ASSERT_TRUE(slow.wait_until([&] { return slow.forwarded_to_servers() >= before + c.frame; }, c.patience));
    auto payload = [&](int i) { return std::string(c.fragment, static_cast<char>('a' + i % 26)); };
    auto got = asio::co_spawn(asio::make_strand(rt.executor()), p.client.receiver.recv(), asio::use_future);
    const auto pinged = std::chrono::steady_clock::now();
    slow.write_to_frozen(server_fragment(true, false, payload(0)) + kPing);
    auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(slow.wait_until([&] { return pongs->count(0xA) >= 1 || ready(got); }, c.patience))
        << "no answer to the ping";
    const auto answered = std::chrono::steady_clock::now();
    if (pongs->count(0xA) == 0) {
        auto m = got.get();
        FAIL() << "the peer's message ended before the answer to its ping reached the peer: "
               << (m ? "ended without an error" : m.error().full());
    }
    const std::size_t ours_before_the_answer = slow.forwarded_to_servers() - before;
    EXPECT_LT(ours_before_the_answer, c.ours) << "the answer waited for our whole message";
    for (int i = 1; i < c.fragments; ++i) {
        std::this_thread::sleep_until(answered + std::chrono::microseconds(std::uint64_t{1'000'000} * c.fragment *
                                                                           static_cast<std::uint64_t>(i) / c.peer_sends));
        if (ready(got)) break;
        slow.write_to_frozen(server_fragment(false, i == c.fragments - 1, payload(i)));
    }
    ASSERT_EQ(got.wait_for(c.patience), std::future_status::ready);
    const auto theirs_at = std::chrono::steady_clock::now();
    auto m = got.get();
    ASSERT_TRUE(m && *m) << (m ? "ended" : m.error().full());
    EXPECT_EQ((*m)->kind, MessageKind::Binary);
    ASSERT_EQ((*m)->data.size(), c.fragment * c.fragments);
    EXPECT_EQ((*m)->data.view().substr(c.fragment * (c.fragments - 1)), payload(c.fragments - 1));
    ASSERT_EQ(sending.wait_for(c.patience), std::future_status::ready);
    auto sent = sending.get();
    EXPECT_TRUE(sent) << sent.error().full();
    ASSERT_EQ(arriving.wait_for(c.patience), std::future_status::ready);
    const auto ours_at = std::chrono::steady_clock::now();
    auto ours = arriving.get();
    ASSERT_TRUE(ours && *ours) << (ours ? "ended" : ours.error().full());
    EXPECT_EQ((*ours)->data.size(), c.ours);
    EXPECT_TRUE((*ours)->data.view() == counting_bytes(c.ours).view());
    auto ms = [&](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - pinged).count(); };
    RecordProperty("answer_ms", std::to_string(ms(answered)));
    RecordProperty("theirs_ms", std::to_string(ms(theirs_at)));
    RecordProperty("ours_ms", std::to_string(ms(ours_at)));
}

INSTANTIATE_TEST_SUITE_P(
    Pace, PongWait,
    ::testing::Values(
        // Frames of 16 KiB, one a second's worth at the floor rate; ours takes 4 s, more than the grace and the
        // credit; the peer's side holds little of ours ahead of the answer.
        PongWaitCase{"ShrunkTimes", MessagePace{std::chrono::milliseconds(1500), 16u << 10,
                                                std::chrono::milliseconds(1000)},
                     16u << 10, 512u << 10, 128u << 10, 16u << 10, 4u << 10, 16, 64u << 10, std::chrono::seconds(30)}),
    [](const auto& p) { return std::string(p.param.name); });

// The system's figures (the tunnel's limits, 12 MiB of ours to a relay that takes 128 KiB/s, 2 MiB of its own at
// 64 KiB/s): about 100 s; run by hand with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_SystemTimes, PongWait,
    ::testing::Values(PongWaitCase{"TunnelLimits", MessagePace{std::chrono::seconds(40), 16u << 10,
                                                               std::chrono::seconds(8)},
                                   128u << 10, 12u << 20, 128u << 10, 0, 16u << 10, 128, 64u << 10,
                                   std::chrono::seconds(200)}),
    [](const auto& p) { return std::string(p.param.name); });

// The peer trickles a fragmented message at a fiftieth of the floor rate (3 bytes every 10 ms). The reader's waits
// for us are given to it only while it answers a ping behind a message of ours, and for `write_credit` in all: with
// a ping after each fragment while messages of ours go to the peer one after another it is ended within its grace
// and that credit, however long we go on writing; with pings while we write nothing, or after a ping that waited
// behind a message of ours before it began (whether that message has ended or still goes on), within its grace.
struct PingingTrickleCase {
    const char* name;
    bool we_write;         // messages of ours go to the peer back to back meanwhile
    bool pings;            // a ping after each fragment
    bool held_ping_before;  // before the trickle, a ping of the peer's waits behind a message of ours
    bool that_write_goes_on;  // and that message is still being written while the peer trickles
    MessagePace pace;
    std::size_t frame;  // Limits::write_buffer
    std::chrono::milliseconds close_wait;
    std::size_t ours;        // each message of ours
    std::size_t peer_reads;  // bytes a second
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
    friend void PrintTo(const PingingTrickleCase& c, std::ostream* os) { *os << c.name; }
};

class PingingTrickle : public Oversized, public ::testing::WithParamInterface<PingingTrickleCase> {};

TEST_P(PingingTrickle, IsEndedWithinItsGraceAndTheCreditWhileWeWrite) {
    const auto& c = GetParam();
    Limits limits = client_limits(Oversize::Report);
    limits.pace = c.pace;
    limits.write_buffer = c.frame;
    limits.close_wait = c.close_wait;
    open(limits);
    front.freeze({}, test::Freeze::ServerToClient);
    front.limit_rate(test::Direction::ToServer, c.peer_reads);
    pair.client.sender.limit_unsent(16u << 10);
    auto send_one = [&] {
        return asio::co_spawn(asio::make_strand(rt.executor()),
                              pair.client.sender.send(Message::binary(counting_bytes(c.ours))), asio::use_future);
    };
    std::future<Result<void>> one;
    if (c.held_ping_before) {
        // A ping and a whole message of the peer's while ours goes out: the answer waits behind our frame under way.
        const std::size_t before = front.forwarded_to_servers();
        one = send_one();
        ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_servers() >= before + (16u << 10); }, kPatience));
        front.write_to_frozen(kPing + server_fragment(true, true, "abc"));
        auto small = run_async(rt, pair.client.receiver.recv());
        ASSERT_TRUE(small && *small) << (small ? "ended" : small.error().full());
        EXPECT_EQ((*small)->data.view(), "abc");
        ASSERT_NE(one.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "our message was written before the ping came";
        if (!c.that_write_goes_on) {
            ASSERT_EQ(one.wait_for(kPatience), std::future_status::ready);
            auto sent = one.get();
            ASSERT_TRUE(sent) << sent.error().full();
        }
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::future<void> sending;
    if (c.we_write) {
        const std::size_t before = front.forwarded_to_servers();
        sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                 [](Sender sender, std::shared_ptr<std::atomic<bool>> done,
                                    std::size_t size) -> asio::awaitable<void> {
                                     while (!*done) {
                                         auto sent = co_await sender.send(Message::binary(counting_bytes(size)));
                                         if (!sent) break;
                                     }
                                 }(pair.client.sender, stop, c.ours),
                                 asio::use_future);
        ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_servers() >= before + (16u << 10); }, kPatience));
    }
    const std::string after_each = c.pings ? kPing : std::string();
    auto got = asio::co_spawn(asio::make_strand(rt.executor()), pair.client.receiver.recv(), asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = c.at_most + std::chrono::seconds(5);
    front.write_to_frozen(server_fragment(true, false, "abc") + after_each);
    while (got.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() - start > give_up) break;
        front.write_to_frozen(server_fragment(false, false, "abc") + after_each);
    }
    const auto ended_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    *stop = true;
    ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the trickled message still holds the reader after " << give_up.count() << " ms";
    auto m = got.get();
    ASSERT_FALSE(m) << (m && *m ? "a message was handed out" : "the stream ended");
    EXPECT_TRUE(m.error().outermost().starts_with("message of at least ")) << m.error().outermost();
    EXPECT_TRUE(m.error().outermost().ends_with(" bytes arriving slower than 16384 bytes/s (" +
                                                std::to_string(c.pace.grace.count()) + " ms behind)"))
        << m.error().outermost();
    EXPECT_GE(ended_after, c.at_least);
    EXPECT_LT(ended_after, c.at_most) << "ended after " << ended_after.count() << " ms";
    RecordProperty("ended_ms", std::to_string(ended_after.count()));
    if (c.we_write) {
        ASSERT_EQ(sending.wait_for(kPatience), std::future_status::ready);
    }
    if (one.valid()) {
        ASSERT_EQ(one.wait_for(kPatience), std::future_status::ready);
    }
}

// At least 16 KiB a second, at most 300 ms behind; frames of 32 KiB, two seconds' worth at that rate, which is the
// credit. Our messages of 256 KiB take 4 s each at 64 KiB a second.
constexpr MessagePace kTricklePace{std::chrono::milliseconds(300), 16u << 10, std::chrono::milliseconds(2000)};

INSTANTIATE_TEST_SUITE_P(
    Pace, PingingTrickle,
    ::testing::Values(
        // The grace and most of the credit at least; at most the grace, the credit and the close's wait, and a
        // second for a loaded machine.
        PingingTrickleCase{"PingsWhileWeWrite", true, true, false, false, kTricklePace, 32u << 10,
                           std::chrono::milliseconds(200), 256u << 10, 64u << 10, std::chrono::milliseconds(1300),
                           std::chrono::milliseconds(300 + 2000 + 200 + 1000)},
        // Nothing of ours waits ahead of the answers: no credit.
        PingingTrickleCase{"PingsWhileWeWriteNothing", false, true, false, false, kTricklePace, 32u << 10,
                           std::chrono::milliseconds(200), 256u << 10, 64u << 10, std::chrono::milliseconds(300),
                           std::chrono::milliseconds(300 + 200 + 1000)},
        // The wait for that answer ended with it: nothing of it is left to the trickle.
        PingingTrickleCase{"AfterAPingHeldBehindOurWrite", false, false, true, false, kTricklePace, 32u << 10,
                           std::chrono::milliseconds(200), 256u << 10, 64u << 10, std::chrono::milliseconds(300),
                           std::chrono::milliseconds(300 + 200 + 1000)},
        // The answer went out between two frames of ours and the reader read on: the wait ended there, not with
        // our message, which goes on for 4 s.
        PingingTrickleCase{"AfterAPingAnsweredWhileWeWriteOn", false, false, true, true, kTricklePace, 32u << 10,
                           std::chrono::milliseconds(200), 256u << 10, 64u << 10, std::chrono::milliseconds(300),
                           std::chrono::milliseconds(300 + 200 + 1000)}),
    [](const auto& p) { return std::string(p.param.name); });

// The system's figures: the tunnel's limits, a relay that takes 128 KiB/s while we write 12 MiB messages; about 50 s.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_SystemTimes, PingingTrickle,
    ::testing::Values(PingingTrickleCase{"PingsWhileWeWrite", true, true, false, false,
                                         MessagePace{std::chrono::seconds(40), 16u << 10, std::chrono::seconds(8)},
                                         128u << 10, std::chrono::milliseconds(1000), 12u << 20, 128u << 10,
                                         std::chrono::seconds(44), std::chrono::seconds(40 + 8 + 1 + 3)}),
    [](const auto& p) { return std::string(p.param.name); });

// While a long message of ours goes to the peer, the peer begins a message of its own, pings, and then sends nothing
// but pongs, every 10 ms. Its ping waits behind the frame of ours under way; the first frame the reader takes after
// answering it, a pong here as much as a piece of a message, shows that it no longer waits for us. From there the
// peer's message falls behind and is ended within its grace, long before the credit would run out and while our
// message still goes on.
TEST_F(Oversized, ControlFrameAfterAHeldPingEndsTheReadersWaitForUs) {
    // At least 16 KiB a second, at most 300 ms behind, a credit of 8 s; frames of 32 KiB (half a second each at the
    // 64 KiB a second the peer takes); ours takes 16 s.
    constexpr MessagePace kWritePace{std::chrono::milliseconds(300), 16u << 10, std::chrono::milliseconds(8000)};
    constexpr std::size_t kOurs = 1u << 20;
    Limits limits = client_limits(Oversize::Report);
    limits.pace = kWritePace;
    limits.write_buffer = 32u << 10;
    limits.close_wait = std::chrono::milliseconds(200);
    // Little of ours waits ahead of the frame under way: the forwarder's side and our socket hold 16 KiB each.
    TcpForwarder slow(acceptor.local_endpoint().port(), {.client_receive_buffer = 16u << 10});
    auto opened = run_async(rt, test::open_ws_pair(acceptor, slow.port(), limits));
    ASSERT_TRUE(opened) << opened.error().full();
    pair = std::move(*opened);
    slow.freeze({}, test::Freeze::ServerToClient);
    slow.limit_rate(test::Direction::ToServer, 64u << 10);
    pair.client.sender.limit_unsent(16u << 10);
    const std::size_t before = slow.forwarded_to_servers();
    auto sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                  pair.client.sender.send(Message::binary(counting_bytes(kOurs))), asio::use_future);
    ASSERT_TRUE(slow.wait_until([&] { return slow.forwarded_to_servers() >= before + (16u << 10); }, kPatience));
    auto got = asio::co_spawn(asio::make_strand(rt.executor()), pair.client.receiver.recv(), asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    // The grace, a frame of ours ahead of the answer with what our socket and the forwarder hold (64 KiB, a second
    // at the peer's rate), the close's wait, and three seconds for a loaded machine; the credit alone is 8 s.
    const auto at_most = std::chrono::milliseconds(300 + 1000 + 200 + 3000);
    slow.write_to_frozen(server_fragment(true, false, "abc") + kPing);
    const std::string pong("\x8a\x00", 2);
    while (got.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() - start > at_most + std::chrono::seconds(5)) break;
        slow.write_to_frozen(pong);
    }
    const auto ended_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the peer's message still holds the reader after " << ended_after.count() << " ms";
    auto m = got.get();
    ASSERT_FALSE(m) << (m && *m ? "a message was handed out" : "the stream ended");
    EXPECT_TRUE(m.error().outermost().starts_with("message of at least ")) << m.error().outermost();
    EXPECT_TRUE(m.error().outermost().ends_with(" bytes arriving slower than 16384 bytes/s (300 ms behind)"))
        << m.error().outermost();
    EXPECT_GE(ended_after, kWritePace.grace);
    EXPECT_LT(ended_after, at_most) << "ended after " << ended_after.count() << " ms";
    RecordProperty("ended_ms", std::to_string(ended_after.count()));
    // Ours was still going out when the connection ended: its end did not end the wait.
    ASSERT_EQ(sending.wait_for(kPatience), std::future_status::ready) << "our write outlived the connection";
    auto sent = sending.get();
    EXPECT_FALSE(sent) << "our message went out whole before the peer's was ended";
}

TEST_F(Oversized, EndOfAnEndlessMessageDoesNotWaitForAPeerThatNoLongerReads) {
    // Nothing reaches the peer any more, so no answer to the close comes: the transport closes after `close_wait`.
    Limits limits = client_limits(Oversize::Report);
    limits.close_wait = std::chrono::milliseconds(200);
    open(limits);
    front.freeze(test::server_binary_frame_head(kCeiling + 1) + std::string(100, 'x'));
    auto m = recv_while_trickling(rt, pair.client.receiver, front);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outermost(), "message too large to read: at least 25165825 bytes (at most 25165824)");
    auto after = run_async(rt, pair.client.receiver.recv());
    ASSERT_TRUE(after && !*after) << "the stream ended after the error";
}

}  // namespace
}  // namespace quirn::websocket
