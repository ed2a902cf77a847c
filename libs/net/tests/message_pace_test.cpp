// The pace of a message with given times: the deadline its pieces give it, the waits of ours taken off its time (the
// whole wait at the gate, at most the write credit for the waits behind our writes), and what it reports.
#include "quirn/net/detail/message_pace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quirn::websocket::detail {
namespace {

using namespace std::chrono_literals;
using Time = MessagePaceClock::Time;
using Wait = MessagePaceClock::Wait;

// At least 16 KiB a second, at most 300 ms behind; at most 500 ms of waits behind our writes taken off per message.
constexpr MessagePace kPace{300ms, 16u << 10, 500ms};
const Time kStart = Time() + 1000s;

struct Event {
    enum class Kind { Piece, BeginGate, EndGate, BeginWrite, EndWrite, EndMessage } kind;
    std::chrono::milliseconds at;
    std::size_t bytes = 0;
};

Event piece(std::chrono::milliseconds at, std::size_t bytes) { return {Event::Kind::Piece, at, bytes}; }
Event begin_gate(std::chrono::milliseconds at) { return {Event::Kind::BeginGate, at}; }
Event end_gate(std::chrono::milliseconds at) { return {Event::Kind::EndGate, at}; }
Event begin_write(std::chrono::milliseconds at) { return {Event::Kind::BeginWrite, at}; }
Event end_write(std::chrono::milliseconds at) { return {Event::Kind::EndWrite, at}; }
Event end_message(std::chrono::milliseconds at) { return {Event::Kind::EndMessage, at}; }

// `n` waits behind our writes of `each`, one every `every` from `from` on (a peer that pings while we write on).
std::vector<Event> write_waits(std::chrono::milliseconds from, int n, std::chrono::milliseconds each,
                               std::chrono::milliseconds every) {
    std::vector<Event> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(begin_write(from + i * every));
        out.push_back(end_write(from + i * every + each));
    }
    return out;
}

std::vector<Event> join(std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Script {
    const char* name;
    std::vector<Event> events;
    // When the message falls behind after the last event, from the start (nullopt: it is not timed).
    std::optional<std::chrono::milliseconds> due;
    friend void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }
};

class PaceScripts : public ::testing::TestWithParam<Script> {};

TEST_P(PaceScripts, DueAfterTheLastEvent) {
    MessagePaceClock pace;
    for (const Event& e : GetParam().events) {
        const Time at = kStart + e.at;
        switch (e.kind) {
            case Event::Kind::Piece: pace.piece(at, e.bytes, 1u << 20, false, kPace); break;
            case Event::Kind::BeginGate: pace.begin_wait(at, Wait::Gate); break;
            case Event::Kind::EndGate: pace.end_wait(at, Wait::Gate); break;
            case Event::Kind::BeginWrite: pace.begin_wait(at, Wait::Write); break;
            case Event::Kind::EndWrite: pace.end_wait(at, Wait::Write); break;
            case Event::Kind::EndMessage: pace.end_message(); break;
        }
    }
    const auto due = pace.due();
    ASSERT_EQ(due.has_value(), GetParam().due.has_value());
    if (due) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*due - kStart), *GetParam().due);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pace, PaceScripts,
    ::testing::Values(
        Script{"FirstPieceGivesTheGrace", {piece(0ms, 100)}, 300ms},
        // 16 KiB a second is a second's time each: the deadline stays the grace ahead of the last piece.
        Script{"AtTheFloorRate", {piece(0ms, 100), piece(1000ms, 16u << 10), piece(2000ms, 16u << 10)}, 2300ms},
        // A fast burst buys no more than the grace ahead.
        Script{"BurstBuysAtMostTheGrace", {piece(0ms, 100), piece(10ms, 1u << 20)}, 310ms},
        // 164 bytes every 100 ms is a hundredth of the floor rate: 10 ms of time each.
        Script{"Trickle", {piece(0ms, 100), piece(100ms, 164), piece(200ms, 164)}, 320ms},
        Script{"EndedMessageIsNotTimed", {piece(0ms, 100), end_message(50ms)}, std::nullopt},
        Script{"WaitAtTheGateStandsTheClock", {piece(0ms, 100), begin_gate(100ms)}, std::nullopt},
        Script{"WholeWaitAtTheGateIsTakenOff", {piece(0ms, 100), begin_gate(100ms), end_gate(5100ms)}, 5300ms},
        // A wait under way since before the message began counts from its first piece.
        Script{"GateWaitBeforeTheMessage", {begin_gate(0ms), piece(1000ms, 100), end_gate(1200ms)}, 1500ms},
        // A wait behind our write moves the deadline on as it lasts, as far as the credit goes.
        Script{"WriteWaitUnderWay", {piece(0ms, 100), begin_write(100ms)}, 800ms},
        Script{"ShortWriteWaitTakenOffWhole", {piece(0ms, 100), begin_write(100ms), end_write(300ms)}, 500ms},
        Script{"LongWriteWaitTakenOffUpToTheCredit", {piece(0ms, 100), begin_write(100ms), end_write(9100ms)},
               800ms},
        // Pings every 10 ms while we write on: each wait is short, together they get no more than the credit.
        Script{"ManyWriteWaitsShareOneCredit", join({piece(0ms, 100)}, write_waits(100ms, 100, 9ms, 10ms)), 800ms},
        Script{"ManyWriteWaitsAndTheCreditLeft",
               join({piece(0ms, 100)}, join(write_waits(100ms, 20, 9ms, 10ms), {begin_write(400ms)})), 800ms},
        // One that begins once the message is behind moves nothing.
        Script{"WriteWaitBegunAfterTheDeadline", {piece(0ms, 100), begin_write(400ms)}, 300ms},
        // The waits at the gate are not taken from the credit.
        Script{"GateWaitsLeaveTheCredit",
               {piece(0ms, 100), begin_gate(100ms), end_gate(2100ms), begin_write(2200ms)}, 2800ms},
        // A new message has the whole credit again.
        Script{"NewMessageHasTheWholeCredit",
               join(join({piece(0ms, 100)}, write_waits(100ms, 1, 600ms, 600ms)),
                    {end_message(750ms), piece(800ms, 100), begin_write(900ms)}),
               1600ms},
        // A wait that ended leaves nothing to the next message: it has its grace alone.
        Script{"EndedWriteWaitLeavesTheNextMessageNothing",
               {piece(0ms, 100), begin_write(100ms), end_write(200ms), end_message(250ms), piece(300ms, 100)}, 600ms}),
    [](const ::testing::TestParamInfo<Script>& p) { return std::string(p.param.name); });

TEST(MessagePaceClock, BehindFromTheDueTimeAndWhatItReports) {
    MessagePaceClock pace;
    EXPECT_FALSE(pace.behind(kStart + 1h)) << "nothing timed";
    pace.piece(kStart, 100, 524288, false, kPace);
    EXPECT_FALSE(pace.behind(kStart + 299ms));
    EXPECT_TRUE(pace.behind(kStart + 300ms));
    EXPECT_EQ(pace.why().why, "message of at least 524288 bytes arriving slower than 16384 bytes/s (300 ms behind)");
    EXPECT_FALSE(pace.why().over);
    pace.piece(kStart + 100ms, 100, 2u << 20, true, kPace);
    EXPECT_EQ(pace.why().why, "message over the limit arriving slower than 16384 bytes/s (300 ms behind)");
    EXPECT_TRUE(pace.why().over);
    MessagePaceClock untimed;
    untimed.piece(kStart, 100, 100, false, std::nullopt);
    EXPECT_FALSE(untimed.due());
}

}  // namespace
}  // namespace quirn::websocket::detail
