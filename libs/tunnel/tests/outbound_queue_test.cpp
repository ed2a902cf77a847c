#include "quirn/tunnel/detail/outbound_queue.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "quirn/base/async/runtime.hpp"
#include "quirn/testing/net.hpp"

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quirn::tunnel::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detail::make_outbound_queue;
using detail::OutboundReceiver;
using detail::OutboundSender;
using proto::Frame;
using proto::FrameKind;

// The queue's waits run on one io_context that the test polls: after poll() every coroutine has either finished or
// is parked, so what waits and what went through is known without any timing.
struct Loop {
    asio::io_context io;

    // A send under way: its outcome once it finished.
    struct Send {
        std::optional<async::SendStatus> status;  // Ok or Closed
        bool aborted = false;
        std::optional<Frame> handed_back;
        asio::cancellation_signal cancel;
        bool done() const { return status.has_value() || aborted; }
    };

    std::shared_ptr<Send> send(const OutboundSender& tx, Frame frame) {
        auto s = std::make_shared<Send>();
        asio::co_spawn(
            io,
            [](OutboundSender out, Frame f, std::shared_ptr<Send> st) -> asio::awaitable<void> {
                try {
                    auto r = co_await out.send(std::move(f));
                    st->status = r.ok() ? async::SendStatus::Ok : async::SendStatus::Closed;
                    if (!r.ok()) st->handed_back = r.take_value();
                } catch (const boost::system::system_error&) {
                    st->aborted = true;
                }
            }(tx, std::move(frame), s),
            asio::bind_cancellation_slot(s->cancel.slot(), asio::detached));
        poll();
        return s;
    }

    // A receive under way.
    struct Recv {
        bool finished = false;
        std::optional<Frame> frame;
    };
    std::shared_ptr<Recv> recv(OutboundReceiver& rx) {
        auto r = std::make_shared<Recv>();
        asio::co_spawn(
            io,
            [](OutboundReceiver& q, std::shared_ptr<Recv> st) -> asio::awaitable<void> {
                st->frame = co_await q.recv();
                st->finished = true;
            }(rx, r),
            asio::detached);
        poll();
        return r;
    }

    void poll() {
        io.restart();
        io.poll();
    }
};

Frame frame(std::uint32_t id, std::string tag, std::size_t size = 0) {
    if (size > tag.size()) tag.resize(size, '.');
    return Frame{id == 0 ? FrameKind::Control : FrameKind::Data, id, Bytes::from(std::move(tag))};
}

std::string tag_of(const Frame& f) {
    auto v = f.payload.view();
    return std::string(v.substr(0, v.find('.')));
}

// Every frame queued right now, in the order the writer gets them.
std::vector<std::string> drain(OutboundReceiver& rx) {
    std::vector<std::string> out;
    for (auto f = rx.try_recv(); f.ok(); f = rx.try_recv()) out.push_back(tag_of(*f.take_value()));
    return out;
}

// The order the writer takes frames in: control frames first, then the streams with frames in turn, each turn
// kTurnBytes more for the stream (as many of its frames as fit; a stream that gets frames joins the round at its
// end), each stream's and the control frames' own order kept.
TEST(OutboundQueue, TakesControlFirstThenTheStreamsInTurnByBytesKeepingEachStreamsOrder) {
    constexpr std::size_t kPiece = 64u << 10;  // a bulk stream's piece: over four turns' worth
    // Two do not fit into one turn, three fit into two.
    constexpr std::size_t kTenth = (detail::kTurnBytes * 6) / 10;
    struct Queued {
        std::uint32_t id;
        std::string tag;
        std::size_t size = 0;
    };
    struct Case {
        const char* name;
        std::vector<Queued> queued;  // in this order
        std::vector<std::string> taken;
    };
    const std::vector<Case> cases = {
        {"one stream keeps its order", {{5, "head"}, {5, "d1"}, {5, "d2"}, {5, "end"}}, {"head", "d1", "d2", "end"}},
        {"round robin over streams by bytes",
         {{1, "a1", kTenth}, {1, "a2", kTenth}, {1, "a3", kTenth}, {2, "b1", kTenth}, {3, "c1", kTenth},
          {3, "c2", kTenth}},
         {"a1", "b1", "c1", "a2", "a3", "c2"}},
        {"small frames of one stream leave in one turn",
         {{1, "a1"}, {1, "a2"}, {2, "b1"}, {1, "a3"}},
         {"a1", "a2", "a3", "b1"}},
        {"control first, in its own order",
         {{1, "a1"}, {1, "a2"}, {0, "hb"}, {2, "b1"}, {0, "upd"}},
         {"hb", "upd", "a1", "a2", "b1"}},
        {"a small answer queued behind a bulk window leaves whole before it",
         {{7, "bulk1", kPiece}, {7, "bulk2", kPiece}, {7, "bulk3", kPiece}, {9, "head"}, {9, "answer", 1024},
          {9, "end"}},
         {"head", "answer", "end", "bulk1", "bulk2", "bulk3"}},
        {"two bulk streams share by bytes",
         {{7, "x1", kPiece}, {7, "x2", kPiece}, {8, "y1", kTenth}, {8, "y2", kTenth}, {8, "y3", kTenth},
          {8, "y4", kTenth}, {8, "y5", kTenth}, {8, "y6", kTenth}, {8, "y7", kTenth}},
         {"y1", "y2", "y3", "y4", "y5", "y6", "x1", "y7", "x2"}},
        {"an error after its stream's data", {{4, "d1"}, {6, "x"}, {4, "d2"}, {4, "err"}}, {"d1", "d2", "err", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_outbound_queue();
        for (const auto& q : c.queued) ASSERT_TRUE(tx.try_send(frame(q.id, q.tag, q.size)).ok());
        EXPECT_EQ(rx.size(), c.queued.size());
        EXPECT_EQ(drain(rx), c.taken);
        EXPECT_EQ(rx.taken(), c.queued.size());
    }
}

// Frames queued while others are taken join the round where it stands: a stream that just had its turn waits for
// the others.
TEST(OutboundQueue, AStreamThatHadItsTurnWaitsForTheOthers) {
    auto [tx, rx] = make_outbound_queue();
    ASSERT_TRUE(tx.try_send(frame(1, "a1")).ok());
    ASSERT_TRUE(tx.try_send(frame(2, "b1")).ok());
    EXPECT_EQ(tag_of(*rx.try_recv().take_value()), "a1");
    ASSERT_TRUE(tx.try_send(frame(1, "a2")).ok());
    ASSERT_TRUE(tx.try_send(frame(3, "c1")).ok());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"b1", "a2", "c1"}));
}

// What one stream keeps queued: its time's worth at the rate given (at most the ceiling, the ceiling while no rate
// is known), and a frame alone always fits, however large.
TEST(OutboundQueue, BoundsEachStreamByTimeAtTheRateAndLetsAFrameAloneIn) {
    struct Case {
        const char* name;
        double rate;  // bytes per second; 0: none set
        std::size_t payload;
        std::size_t admitted;  // sends that go through before one waits
    };
    constexpr std::size_t kOver = detail::kQueuedFrameOverhead;
    const std::vector<Case> cases = {
        // 5 ms at 10 MB/s is 50,000 bytes: four frames of 10,000 (with their overhead), not five.
        {"by rate", 10e6, 10000, 4},
        {"by rate, frames filling it exactly", 10e6, 12500 - kOver, 4},
        {"no rate yet: the ceiling", 0, (100u << 10), 5},
        {"fast line: the ceiling", 1e9, (100u << 10), 5},
        {"slow line: a frame alone", 1000, 100, 1},
        {"a frame over every bound alone", 10e6, 2u << 20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        auto [tx, rx] = make_outbound_queue();
        if (c.rate > 0) rx.set_rate(c.rate);
        std::vector<std::shared_ptr<Loop::Send>> sends;
        for (std::size_t i = 0; i < c.admitted + 2; ++i) sends.push_back(loop.send(tx, frame(3, "f", c.payload)));
        std::size_t through = 0;
        for (const auto& s : sends) through += s->done() ? 1 : 0;
        EXPECT_EQ(through, c.admitted);
        EXPECT_EQ(rx.queued(3), c.admitted);
        // Another stream is not held up by it.
        auto other = loop.send(tx, frame(4, "o", c.payload));
        EXPECT_TRUE(other->done());
        // Frames taken let the waiting sends of their stream go on, in order.
        std::vector<std::string> taken;
        for (int round = 0; round < 10; ++round) {
            for (auto& t : drain(rx)) taken.push_back(std::move(t));
            loop.poll();
        }
        for (const auto& s : sends) EXPECT_TRUE(s->done());
        EXPECT_EQ(taken.size(), c.admitted + 3);
    }
}

TEST(OutboundQueue, AHigherRateLetsWaitingSendsIn) {
    Loop loop;
    auto [tx, rx] = make_outbound_queue();
    rx.set_rate(1000);
    auto first = loop.send(tx, frame(3, "a", 1000));
    auto second = loop.send(tx, frame(3, "b", 1000));
    EXPECT_TRUE(first->done());
    EXPECT_FALSE(second->done());
    rx.set_rate(10e6);  // 50,000 bytes
    EXPECT_EQ(rx.stream_bound(), 50000u);
    loop.poll();
    EXPECT_TRUE(second->done());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"a", "b"}));
}

// Control frames and replies: kOutboundQueueCapacity of them at a time; try_send says Full, send waits for room.
TEST(OutboundQueue, ControlFramesAndRepliesShareTheCapacity) {
    Loop loop;
    auto [tx, rx] = make_outbound_queue(3);
    ASSERT_TRUE(tx.try_send(frame(0, "c1")).ok());
    ASSERT_TRUE(tx.try_send(frame(8, "r1")).ok());  // a reply on a stream
    auto third = loop.send(tx, frame(0, "c2"));
    EXPECT_TRUE(third->done());
    EXPECT_TRUE(tx.try_send(frame(9, "r2")).full());
    auto waiting = loop.send(tx, frame(0, "c3"));
    EXPECT_FALSE(waiting->done());
    // Stream frames from a forwarder do not count against it.
    auto stream = loop.send(tx, frame(5, "s1"));
    EXPECT_TRUE(stream->done());
    EXPECT_EQ(tag_of(*rx.try_recv().take_value()), "c1");
    loop.poll();
    EXPECT_TRUE(waiting->done());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"c2", "c3", "r1", "s1"}));
}

// The end of the connection: once the last sender is gone the writer still gets everything queued, then the end;
// a receiver that closes wakes every waiting send (stream and control) with Closed and its frame handed back, and
// a waiting receive learns of the end as well. Nothing stays parked.
TEST(OutboundQueue, ClosingWakesEveryWaiterAndTheWriterDrainsWhatIsQueued) {
    {
        Loop loop;
        auto [tx, rx] = make_outbound_queue();
        ASSERT_TRUE(tx.try_send(frame(1, "a")).ok());
        ASSERT_TRUE(tx.try_send(frame(0, "c")).ok());
        tx = OutboundSender();
        auto first = loop.recv(rx);
        auto second = loop.recv(rx);
        auto third = loop.recv(rx);
        ASSERT_TRUE(first->finished && second->finished && third->finished);
        EXPECT_EQ(tag_of(*first->frame), "c");
        EXPECT_EQ(tag_of(*second->frame), "a");
        EXPECT_FALSE(third->frame) << "the end after the queued frames";
    }
    {
        Loop loop;
        auto [tx, rx] = make_outbound_queue(1);
        rx.set_rate(1000);
        ASSERT_TRUE(tx.try_send(frame(0, "c1")).ok());
        auto control = loop.send(tx, frame(0, "c2"));
        auto s1 = loop.send(tx, frame(2, "s1", 100));
        auto s2 = loop.send(tx, frame(2, "s2", 100));
        ASSERT_FALSE(control->done());
        ASSERT_TRUE(s1->done());
        ASSERT_FALSE(s2->done());
        rx.close();
        loop.poll();
        for (const auto* s : {control.get(), s2.get()}) {
            EXPECT_EQ(s->status, async::SendStatus::Closed);
            EXPECT_TRUE(s->handed_back);
        }
        EXPECT_EQ(tag_of(*control->handed_back), "c2");
        EXPECT_TRUE(tx.try_send(frame(3, "late")).closed());
        EXPECT_EQ(drain(rx), (std::vector<std::string>{"c1", "s1"}));
        EXPECT_TRUE(rx.try_recv().closed());
    }
    {
        Loop loop;
        auto [tx, rx] = make_outbound_queue();
        auto waiting = loop.recv(rx);
        EXPECT_FALSE(waiting->finished);
        ASSERT_TRUE(tx.try_send(frame(6, "x")).ok());
        loop.poll();
        ASSERT_TRUE(waiting->finished);
        EXPECT_EQ(tag_of(*waiting->frame), "x");
        auto again = loop.recv(rx);
        tx = OutboundSender();
        loop.poll();
        EXPECT_TRUE(again->finished);
        EXPECT_FALSE(again->frame);
    }
}

// A receiver that goes drops what is queued at once (the frames' payloads are released), and sends fail from then on.
TEST(OutboundQueue, ADroppedReceiverReleasesTheQueuedFrames) {
    auto [tx, rx] = make_outbound_queue();
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> alive = owner;
    static const std::uint8_t kData[4] = {1, 2, 3, 4};
    Bytes payload = Bytes::adopt(std::shared_ptr<const std::uint8_t[]>(owner, kData), sizeof kData);
    owner.reset();
    ASSERT_TRUE(tx.try_send(Frame{FrameKind::Data, 3, std::move(payload)}).ok());
    EXPECT_FALSE(alive.expired());
    rx = OutboundReceiver();
    EXPECT_TRUE(alive.expired());
    EXPECT_TRUE(tx.is_closed());
}

// A waiting send that is called off queues nothing and gives up its place: the stream's next send works as before,
// and a cancelled control send hands the room it was woken for on.
TEST(OutboundQueue, ACancelledWaitingSendQueuesNothing) {
    Loop loop;
    auto [tx, rx] = make_outbound_queue(1);
    rx.set_rate(1000);
    auto first = loop.send(tx, frame(2, "a", 100));
    auto cancelled = loop.send(tx, frame(2, "b", 100));
    ASSERT_FALSE(cancelled->done());
    cancelled->cancel.emit(asio::cancellation_type::terminal);
    loop.poll();
    EXPECT_TRUE(cancelled->aborted);
    EXPECT_EQ(rx.queued(2), 1u);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"a"}));
    auto next = loop.send(tx, frame(2, "c", 100));
    EXPECT_TRUE(next->done());

    ASSERT_TRUE(tx.try_send(frame(0, "c1")).ok());
    auto control_cancelled = loop.send(tx, frame(0, "c2"));
    auto control_next = loop.send(tx, frame(0, "c3"));
    ASSERT_FALSE(control_cancelled->done());
    control_cancelled->cancel.emit(asio::cancellation_type::terminal);
    loop.poll();
    EXPECT_TRUE(control_cancelled->aborted);
    EXPECT_FALSE(control_next->done());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"c1", "c"}));
    loop.poll();
    EXPECT_TRUE(control_next->done());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"c3"}));
}

// The writer takes a control frame and wakes the first control send waiting for room; that send is called off before
// it runs. It queues nothing and hands the wake-up on, so the control send behind it still goes. (Keeping the
// wake-up to itself, it would leave the room unused and the next send parked.)
TEST(OutboundQueue, AControlSendCalledOffAfterItWasWokenHandsTheRoomOn) {
    Loop loop;
    auto [tx, rx] = make_outbound_queue(1);
    ASSERT_TRUE(tx.try_send(frame(0, "c1")).ok());
    auto woken = loop.send(tx, frame(0, "c2"));
    auto behind = loop.send(tx, frame(0, "c3"));
    ASSERT_FALSE(woken->done());
    ASSERT_FALSE(behind->done());
    // One turn of the loop: the writer's take wakes `woken` (its completion waits behind this turn), and the call-off
    // reaches it at once, from the loop's own thread.
    std::vector<std::string> taken;
    asio::post(loop.io, [&] {
        taken = drain(rx);
        woken->cancel.emit(asio::cancellation_type::terminal);
    });
    loop.poll();
    EXPECT_EQ(taken, (std::vector<std::string>{"c1"}));
    EXPECT_TRUE(woken->aborted);
    EXPECT_TRUE(behind->done());
    EXPECT_EQ(behind->status, async::SendStatus::Ok);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"c3"}));
}

// A send finds its stream's lane full and lets go of the lock to wait on it; before it parks, the writer takes the
// lane's last frame (the lane goes) and a reply for the stream makes the lane again. The send must wait on the lane
// that is there now: the writer taking the reply lets it in, and a closing connection wakes it with Closed. (Waiting
// on the lane that went, nobody would ever wake it.)
TEST(OutboundQueue, ASendWaitsOnTheLaneMadeAgainJustBeforeItParks) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "the connection closes" : "the writer takes the reply");
        Loop loop;
        std::function<void()> in_window;  // runs once, in the next send's window before it parks on its lane
        detail::OutboundQueueHooks hooks{[&in_window](std::uint32_t) {
            if (auto run = std::exchange(in_window, nullptr)) run();
        }};
        auto queue = make_outbound_queue(detail::kOutboundQueueCapacity, std::move(hooks));
        OutboundSender& tx = queue.first;
        OutboundReceiver& rx = queue.second;
        rx.set_rate(1000);  // 5 bytes: a frame alone in its lane fits, a second does not
        auto first = loop.send(tx, frame(3, "a", 100));
        ASSERT_TRUE(first->done());

        std::vector<std::string> taken_in_window;
        in_window = [&] {
            taken_in_window = drain(rx);
            ASSERT_TRUE(tx.try_send(frame(3, "err")).ok());
        };
        auto second = loop.send(tx, frame(3, "b", 100));
        EXPECT_FALSE(in_window) << "the send did not wait on its lane";
        EXPECT_EQ(taken_in_window, (std::vector<std::string>{"a"}));
        EXPECT_FALSE(second->done());
        EXPECT_EQ(rx.queued(3), 1u);

        if (closing) {
            rx.close();
            loop.poll();
            EXPECT_EQ(second->status, async::SendStatus::Closed);
            ASSERT_TRUE(second->handed_back);
            EXPECT_EQ(tag_of(*second->handed_back), "b");
            EXPECT_EQ(drain(rx), (std::vector<std::string>{"err"}));
        } else {
            EXPECT_EQ(drain(rx), (std::vector<std::string>{"err"}));
            loop.poll();
            EXPECT_EQ(second->status, async::SendStatus::Ok);
            EXPECT_EQ(drain(rx), (std::vector<std::string>{"b"}));
        }
    }
}

// Senders on several threads, one frame at a time per stream (parking and waking all the while), and a writer
// taking them: every frame arrives, each stream's and the control frames in their order, and the writer ends once
// the last sender went.
TEST(OutboundQueue, SendersOnManyThreadsKeepEachStreamsOrder) {
    async::Runtime rt({.io_threads = 4, .blocking_threads = 1});
    constexpr std::uint32_t kStreams = 8;
    constexpr int kFrames = 300;
    auto [tx, rx] = make_outbound_queue(4);
    rx.set_rate(1000);
    for (std::uint32_t id = 0; id <= kStreams; ++id) {
        asio::co_spawn(
            asio::make_strand(rt.executor()),
            [](OutboundSender out, std::uint32_t stream) -> asio::awaitable<void> {
                for (int i = 0; i < kFrames; ++i) {
                    auto sent = co_await out.send(frame(stream, std::to_string(i), 100));
                    if (!sent.ok()) co_return;
                }
            }(tx, id),
            asio::detached);
    }
    tx = OutboundSender();
    auto got = quirn::test::run_async(rt, [](OutboundReceiver& q) -> asio::awaitable<std::map<std::uint32_t, std::vector<int>>> {
        std::map<std::uint32_t, std::vector<int>> seen;
        while (auto f = co_await q.recv()) seen[f->stream_id].push_back(std::stoi(tag_of(*f)));
        co_return seen;
    }(rx));
    ASSERT_EQ(got.size(), kStreams + 1);
    for (const auto& [id, seq] : got) {
        SCOPED_TRACE(id);
        ASSERT_EQ(seq.size(), static_cast<std::size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) EXPECT_EQ(seq[static_cast<std::size_t>(i)], i);
    }
}

// The writer's rate: bytes over wall time in samples of at least the span. A sample with a backlog all along always
// counts (smoothed); one in which the writer waited for frames counts only when it is higher.
TEST(OutboundQueue, SendRateMeasuresWhatTheWriterGotOut) {
    using Clock = detail::SendRate::Clock;
    const Clock::time_point t0{};
    auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
    detail::SendRate meter(10ms);
    // A first sample in which the writer waited for frames gives no rate yet.
    EXPECT_FALSE(meter.wrote(50000, at(0), at(5), true));
    EXPECT_FALSE(meter.wrote(50000, at(8), at(12), true));
    EXPECT_EQ(meter.rate(), 0);
    EXPECT_FALSE(meter.wrote(50000, at(0), at(5), true));
    auto first = meter.wrote(50000, at(5), at(10), false);  // 100,000 bytes in 10 ms
    ASSERT_TRUE(first);
    EXPECT_NEAR(*first, 10e6, 1);
    // Backlogged and slower: it counts, a quarter at a time.
    auto slower = meter.wrote(20000, at(10), at(20), false);
    ASSERT_TRUE(slower);
    EXPECT_NEAR(*slower, 10e6 - (10e6 - 2e6) / 4, 1);
    // The writer waited for frames within the sample: a lower figure says nothing about the line.
    EXPECT_FALSE(meter.wrote(1000, at(100), at(101), true));
    auto idle = meter.wrote(1000, at(105), at(111), true);
    ASSERT_TRUE(idle);
    EXPECT_NEAR(*idle, 8e6, 1);
    // ... a higher one raises it.
    EXPECT_FALSE(meter.wrote(100000, at(200), at(201), true));
    auto raised = meter.wrote(100000, at(205), at(210), true);  // 20 MB/s
    ASSERT_TRUE(raised);
    EXPECT_NEAR(*raised, 8e6 + (20e6 - 8e6) / 4, 1);
}

TEST(OutboundQueue, BoundsFollowTheRate) {
    struct Case {
        double rate;
        std::size_t stream;
        std::size_t unsent;
    };
    const std::vector<Case> cases = {
        {0, detail::kStreamQueuedCeiling, detail::kUnsentFloor},
        {50e6 / 8, 31250, detail::kUnsentFloor},  // 50 Mbit/s
        {100e6, 500000, 500000},
        {2e9, detail::kStreamQueuedCeiling, detail::kUnsentCeiling},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(detail::stream_bound_at(c.rate), c.stream);
        EXPECT_EQ(detail::unsent_bound_at(c.rate), c.unsent);
    }
}

}  // namespace
}  // namespace quirn::tunnel::test
