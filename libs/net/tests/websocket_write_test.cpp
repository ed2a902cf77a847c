// Our message writes: a message leaves in frames of at most the write buffer (whatever the read buffer is), and a
// message write that ends with an error or a cancellation ends the connection, so that no message of ours can begin
// inside one that lacks its last frame.
#include "quirn/net/websocket.hpp"

#include "websocket_pair.hpp"

#include "quirn/testing/net.hpp"
#include "quirn/testing/tcp_forwarder.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace quirn::websocket {
namespace {

using test::ClientFrames;
using test::run_async;
using test::TcpForwarder;

constexpr auto kPatience = std::chrono::seconds(10);

Bytes counting_bytes(std::size_t size) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return Bytes::from(std::move(v));
}

const std::string kPing("\x89\x00", 2);

class MessageWrites : public ::testing::Test {
protected:
    Result<test::WsPair> open(TcpForwarder& front, const Limits& limits) {
        return run_async(rt, test::open_ws_pair(acceptor, front.port(), limits));
    }

    // A pair through `front` whose client writes frames of 16 KiB and holds at most 16 KiB unsent, and whose peer's
    // side takes 256 KiB a second.
    Result<test::WsPair> open_slow(TcpForwarder& front) {
        Limits limits;
        limits.write_buffer = 16u << 10;
        auto opened = open(front, limits);
        if (opened) {
            opened->client.sender.limit_unsent(16u << 10);
            front.limit_rate(test::Direction::ToServer, 256u << 10);
        }
        return opened;
    }

    // What the receiver gives once the peer closed with 1001 and "bye".
    static void expect_peers_close(const Result<std::optional<Message>>& got) {
        ASSERT_TRUE(got && *got) << (got ? "ended" : got.error().full());
        EXPECT_EQ((*got)->kind, MessageKind::Close);
        EXPECT_EQ((*got)->close_code, std::optional<std::uint16_t>(1001));
        EXPECT_EQ((*got)->data.view(), "bye");
    }

    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

struct FrameCase {
    const char* name;
    std::size_t write_buffer;
    std::size_t read_buffer;
    std::size_t message;
    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

class FrameSizes : public MessageWrites, public ::testing::WithParamInterface<FrameCase> {};

// The peer sees our message in frames of the write buffer, the last one holding the rest, and reads it whole.
TEST_P(FrameSizes, OurMessageLeavesInFramesOfTheWriteBuffer) {
    const auto& c = GetParam();
    TcpForwarder front(acceptor.local_endpoint().port());
    Limits limits;
    limits.write_buffer = c.write_buffer;
    limits.read_buffer = c.read_buffer;
    auto opened = open(front, limits);
    ASSERT_TRUE(opened) << opened.error().full();
    auto frames = std::make_shared<ClientFrames>();
    front.watch_to_servers([frames](std::string_view bytes) { frames->feed(bytes); });
    const Bytes sent = counting_bytes(c.message);
    auto arriving = asio::co_spawn(asio::make_strand(rt.executor()), opened->server.receiver.recv(), asio::use_future);
    auto done = run_async(rt, opened->client.sender.send(Message::binary(sent)));
    ASSERT_TRUE(done) << done.error().full();
    ASSERT_EQ(arriving.wait_for(kPatience), std::future_status::ready);
    auto got = arriving.get();
    ASSERT_TRUE(got && *got) << (got ? "ended" : got.error().full());
    EXPECT_TRUE((*got)->data.view() == sent.view()) << "the message arrives whole";

    // The forwarder shows the bytes once it has passed them on: the last frame may reach it after the message did.
    const std::size_t whole = c.message / c.write_buffer;
    const std::size_t rest = c.message % c.write_buffer;
    const std::size_t expected = whole + (rest > 0 ? 1 : 0);
    ASSERT_TRUE(front.wait_until([&] { return frames->frames().size() >= expected; }, kPatience))
        << "the forwarder saw " << frames->frames().size() << " frames";
    const auto seen = frames->frames();
    ASSERT_EQ(seen.size(), expected);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(seen[i].opcode, i == 0 ? 0x2 : 0x0) << "a binary frame, then continuations";
        EXPECT_EQ(seen[i].fin, i + 1 == seen.size());
        EXPECT_EQ(seen[i].length, i < whole ? c.write_buffer : rest);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameSizes,
    ::testing::Values(FrameCase{"WriteBufferBelowTheReadBuffer", 16u << 10, 64u << 10, (100u << 10) + 5},
                      FrameCase{"WriteBufferAboveTheReadBuffer", 64u << 10, 16u << 10, (200u << 10) + 5},
                      FrameCase{"ExactMultiple", 16u << 10, 128u << 10, 64u << 10}),
    [](const auto& p) { return std::string(p.param.name); });

// The peer closes while a long message of ours goes to it slowly: our answer to its close goes out after the frame of
// ours under way and our write ends there, but what the receiver reports is the peer's close, not our write's end.
TEST_F(MessageWrites, PeersCloseDuringOurWriteStaysItsClose) {
    // Little of ours waits ahead of our answer: the peer's side of the forwarder and our socket hold 16 KiB each.
    TcpForwarder front(acceptor.local_endpoint().port(), {.client_receive_buffer = 16u << 10});
    auto opened = open_slow(front);
    ASSERT_TRUE(opened) << opened.error().full();
    test::WsPair& pair = *opened;
    const std::size_t before = front.forwarded_to_servers();
    auto sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                  pair.client.sender.send(Message::binary(counting_bytes(64u << 20))), asio::use_future);
    ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_servers() >= before + (64u << 10); }, kPatience))
        << "our message did not get under way";
    auto closing = asio::co_spawn(asio::make_strand(rt.executor()), pair.server.sender.send(Message::close(1001, "bye")),
                                  asio::use_future);
    expect_peers_close(run_async(rt, pair.client.receiver.recv(), kPatience));
    ASSERT_EQ(sending.wait_for(kPatience), std::future_status::ready) << "our write outlived the close";
    EXPECT_FALSE(sending.get()) << "our message went out whole";
    ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready);
    auto closed = closing.get();
    EXPECT_TRUE(closed) << closed.error().full();
}

// The peer closes while a long message of ours goes out, and the task that writes (on the connection's strand) is
// cancelled while the reader holds the write lock for the close handshake: it has answered the close and waits for
// the end of the peer's side, which the forwarder holds back. The cancelled write must not cut that handshake short:
// once the end comes, the receiver reports the peer's close.
TEST_F(MessageWrites, WriteCancelledDuringThePeersCloseLeavesTheCloseToFinish) {
    TcpForwarder front(acceptor.local_endpoint().port(),
                       {.client_receive_buffer = 16u << 10, .keep_open_after_client_end = true});
    auto opened = open_slow(front);
    ASSERT_TRUE(opened) << opened.error().full();
    test::WsPair& pair = *opened;
    auto frames = std::make_shared<ClientFrames>();
    front.watch_to_servers([frames](std::string_view bytes) { frames->feed(bytes); });
    const std::size_t before = front.forwarded_to_servers();
    const auto ex = pair.client.sender.executor();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto sending = asio::co_spawn(ex, pair.client.sender.send(Message::binary(counting_bytes(64u << 20))),
                                  asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_servers() >= before + (64u << 10); }, kPatience))
        << "our message did not get under way";

    // A close in the peer's place (code 1001, "bye"); nothing the peer itself sends reaches us from here, its end
    // neither (a read under way takes at most its answer to our close).
    front.limit_rate(test::Direction::ToClient, 0);
    front.inject(std::string("\x88\x05\x03\xe9" "bye", 7));
    // Our answer reached the peer: the reader holds the write lock until the peer's side ends, our write waits for
    // its turn meanwhile, and a cancellation ends the write there.
    ASSERT_TRUE(front.wait_until([&] { return frames->count(0x8) >= 1; }, kPatience))
        << "our answer to the close never reached the peer";
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (sending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "the cancelled write did not end";
            std::abort();  // the write still refers to the signal
        }
        asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
    EXPECT_FALSE(sending.get()) << "our message went out whole";

    front.limit_rate(test::Direction::ToClient, std::nullopt);
    expect_peers_close(run_async(rt, pair.client.receiver.recv(), kPatience));
}

// Where the task that writes runs: on the connection's strand (a frame writer spawned on Sender::executor(): its
// cancellation reaches the write itself), or elsewhere.
struct WriterCase {
    const char* name;
    bool on_the_connections_strand;
    friend void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }
};

class FailedWrite : public MessageWrites, public ::testing::WithParamInterface<WriterCase> {
protected:
    // Sends `m` on `sender` from a task of its own, which cancel() cancels.
    struct Writing {
        asio::any_io_executor ex;
        std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
        std::future<Result<void>> done;

        // Cancels the task until its send has ended, within `patience` (else the test fails and the program ends: the
        // send still refers to the signal). A cancellation that comes while the write is between two of its steps (a
        // step done, the next not begun) reaches nothing and is lost, so it is given again until the send ends.
        Result<void> cancel(std::chrono::milliseconds patience) {
            const auto until = std::chrono::steady_clock::now() + patience;
            while (std::chrono::steady_clock::now() < until) {
                asio::post(ex, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
                if (done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return done.get();
            }
            ADD_FAILURE() << "the cancelled write did not end";
            std::abort();
        }
    };

    Writing start_writing(const Sender& sender, Message m) {
        Writing w;
        w.ex = GetParam().on_the_connections_strand ? sender.executor() : asio::make_strand(rt.executor());
        w.done = asio::co_spawn(w.ex, sender.send(std::move(m)),
                                asio::bind_cancellation_slot(w.signal->slot(), asio::use_future));
        return w;
    }
};

// A long message of ours goes to a peer that reads slowly; the writing task is cancelled mid-message. The connection
// ends: our receiver's stream ends with the write's failure, a later send fails, and the peer sees the connection
// end, never another message.
TEST_P(FailedWrite, CancelledMidMessageEndsTheConnection) {
    TcpForwarder front(acceptor.local_endpoint().port());
    auto opened = open_slow(front);
    ASSERT_TRUE(opened) << opened.error().full();
    test::WsPair& pair = *opened;
    const std::size_t before = front.forwarded_to_servers();

    Writing writing = start_writing(pair.client.sender, Message::binary(counting_bytes(64u << 20)));
    const bool going =
        front.wait_until([&] { return front.forwarded_to_servers() >= before + (64u << 10); }, kPatience);
    auto sent = writing.cancel(kPatience);
    ASSERT_TRUE(going) << "our message did not get under way";
    EXPECT_FALSE(sent) << "a cancelled write reported success";

    // The peer takes what is left at once from here.
    front.limit_rate(test::Direction::ToServer, std::nullopt);
    auto ended = run_async(rt, pair.client.receiver.recv(), kPatience);
    ASSERT_FALSE(ended && *ended) << "a message arrived";
    if (!ended && GetParam().on_the_connections_strand) {
        EXPECT_EQ(ended.error().outermost(), "connection ended by a failed message write") << ended.error().full();
    }
    auto later = run_async(rt, pair.client.sender.send(Message::binary(counting_bytes(10))), kPatience);
    EXPECT_FALSE(later) << "a send after the connection ended succeeded";
    auto theirs = run_async(rt, pair.server.receiver.recv(), kPatience);
    EXPECT_FALSE(theirs && *theirs) << "the peer got a message";
}

// The peer pings every 2 ms while it reads a long message of ours slowly; our socket takes a write only once what it
// holds has been sent, so our answers to its pings wait for room as our frames do, and a write cancelled mid-message
// often ends while an answer goes out between two frames (where Beast lets a cancellation end it). Whether it ends
// there or inside a frame, a message sent after it must not go out: it would begin inside the cut one.
TEST_P(FailedWrite, NoMessageBeginsInsideACutOne) {
    constexpr int kTrials = 20;
    TcpForwarder front(acceptor.local_endpoint().port(), {.client_receive_buffer = 16u << 10});
    Limits limits;
    limits.write_buffer = 4u << 10;
    for (int trial = 0; trial < kTrials && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        front.limit_rate(test::Direction::ToServer, std::nullopt);
        auto opened = open(front, limits);
        ASSERT_TRUE(opened) << opened.error().full();
        test::WsPair& pair = *opened;
        pair.client.sender.limit_unsent(1);
        auto frames = std::make_shared<ClientFrames>();
        front.watch_to_servers([frames](std::string_view bytes) { frames->feed(bytes); });
        front.limit_rate(test::Direction::ToServer, 256u << 10);
        // Pings only once the handshake is done: one that came before its answer would spoil it.
        std::atomic<bool> pinging{true};
        std::thread pinger([&] {
            while (pinging) {
                front.inject(kPing);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });

        Writing writing = start_writing(pair.client.sender, Message::binary(counting_bytes(4u << 20)));
        const bool going =
            front.wait_until([&] { return frames->frames().size() >= 16 && frames->count(0xA) >= 4; }, kPatience);
        EXPECT_TRUE(going) << "no frames of ours or no answers to the peer's pings";
        auto sent = writing.cancel(kPatience);
        if (going) {
            EXPECT_FALSE(sent) << "the long message went out whole";
            auto next = run_async(rt, pair.client.sender.send(Message::binary(counting_bytes(10))), kPatience);
            EXPECT_FALSE(next) << "a message began after one that was cut";
            auto theirs = run_async(rt, pair.server.receiver.recv(), kPatience);
            EXPECT_FALSE(theirs && *theirs) << "the peer got a message";
        }
        pinging = false;
        pinger.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, FailedWrite,
                         ::testing::Values(WriterCase{"OnTheConnectionsStrand", true},
                                           WriterCase{"Elsewhere", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quirn::websocket
