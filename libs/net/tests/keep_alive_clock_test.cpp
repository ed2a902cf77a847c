// The keep-alive's decisions with given times and given socket counts: what counts as life, when it pings, when the
// peer is lost, and the looks after the end while a backlog waits.
#include "quirn/net/detail/keep_alive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quirn::websocket::detail {
namespace {

using namespace std::chrono_literals;
using Time = KeepAliveClock::Time;

// The real limits: a ping after 20 s of silence, lost after 40 s; a look every second.
constexpr KeepAlive kLimits{20'000ms, 40'000ms};
const Time kStart = Time() + 1000s;

// One look: `at` after the start, what our completed writes had put into the socket, what of it the peer had not
// acknowledged, how much of that was not sent yet, what the write under way offered, and the message write of ours
// under way (0: none); no count when `known` is false.
struct LookAt {
    std::chrono::milliseconds at;
    std::uint64_t written = 0;
    std::uint64_t unacked = 0;
    std::uint64_t unsent = 0;
    bool known = true;
    std::uint64_t pending = 0;
    std::uint64_t message = 0;
};

// Data from the peer at `at` after the start.
struct DataAt {
    std::chrono::milliseconds at;
};

struct Script {
    const char* name;
    std::vector<LookAt> looks;
    std::vector<DataAt> data;
    // What the last look decides: lost, or alive since `life` after the start, looking again `next` after it.
    bool lost;
    std::chrono::milliseconds life{0};
    std::chrono::milliseconds next{0};
    friend void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }
};

// Looks every second from `from` to `to` (inclusive) with a backlog our socket never lost: the peer's side takes
// `per_look` bytes between looks, we write as much again; at each look a write offering `pending` is under way.
std::vector<LookAt> backlog(int from, int to, std::uint64_t per_look, std::uint64_t held = 64u << 10,
                            std::uint64_t pending = 0) {
    std::vector<LookAt> out;
    for (int s = from; s <= to; ++s) {
        const auto n = static_cast<std::uint64_t>(s - from);
        out.push_back({std::chrono::milliseconds(s * 1000), held + n * per_look, held, held, true, pending});
    }
    return out;
}

// Looks every second from `from` to `to` (inclusive) of a socket that is empty at each look, though `per_look`
// bytes went through it between looks (each leaves at once: a heartbeat, or a message the peer's buffer takes).
std::vector<LookAt> empty(int from, int to, std::uint64_t per_look) {
    std::vector<LookAt> out;
    for (int s = from; s <= to; ++s) {
        out.push_back({std::chrono::milliseconds(s * 1000), static_cast<std::uint64_t>(s - from) * per_look, 0});
    }
    return out;
}

// Looks every second from `from` to `to` (inclusive) of a socket that holds what it holds: the peer's side takes
// nothing more (its receive buffer is full) and our writes wait.
std::vector<LookAt> stalled(int from, int to, std::uint64_t written, std::uint64_t unacked) {
    std::vector<LookAt> out;
    for (int s = from; s <= to; ++s) out.push_back({std::chrono::milliseconds(s * 1000), written, unacked, unacked});
    return out;
}

// Looks every second from `from` to `to` (inclusive) of a steady stream on a line with a round trip: at each look
// `flying` bytes are on their way, sent and not acknowledged yet, and nothing waits unsent; the peer's side
// acknowledges `per_look` bytes between looks (into its receive buffer, whether or not the peer reads).
std::vector<LookAt> in_flight(int from, int to, std::uint64_t per_look, std::uint64_t flying) {
    std::vector<LookAt> out;
    for (int s = from; s <= to; ++s) {
        const auto n = static_cast<std::uint64_t>(s - from);
        out.push_back({std::chrono::milliseconds(s * 1000), flying + n * per_look, flying, 0});
    }
    return out;
}

// Looks every second from `from` to `to` (inclusive) while message `message` of ours is under way, its writes held
// back by a small send buffer: the peer's side takes `per_look` bytes between looks, in steps that leave nothing
// unsent at every other look (what the socket holds is then in flight), and a write offering 64 KiB waits.
std::vector<LookAt> held_back(int from, int to, std::uint64_t per_look, std::uint64_t message) {
    std::vector<LookAt> out;
    for (int s = from; s <= to; ++s) {
        const auto n = static_cast<std::uint64_t>(s - from);
        const std::uint64_t unsent = s % 2 == 0 ? 16u << 10 : 0;
        out.push_back({std::chrono::milliseconds(s * 1000), (16u << 10) + n * per_look, 16u << 10, unsent, true,
                       64u << 10, message});
    }
    return out;
}

std::vector<LookAt> join(std::vector<LookAt> a, const std::vector<LookAt>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the backlog of 64 KiB had written by the look at 30 s.
constexpr std::uint64_t kTaken30 = (64u << 10) + 30 * (128u << 10);

class KeepAliveScripts : public ::testing::TestWithParam<Script> {};

TEST_P(KeepAliveScripts, DecideAtTheLastLook) {
    const Script& s = GetParam();
    KeepAliveClock clock(kLimits, kStart);
    KeepAliveClock::Step step;
    std::size_t d = 0;
    for (std::size_t i = 0; i < s.looks.size(); ++i) {
        const LookAt& l = s.looks[i];
        while (d < s.data.size() && s.data[d].at <= l.at) clock.data(kStart + s.data[d++].at);
        std::optional<SentBytes> sent;
        if (l.known) {
            sent = SentBytes{
                .written = l.written, .unacked = l.unacked, .unsent = l.unsent, .pending = l.pending, .message = l.message};
        }
        ASSERT_FALSE(step.lose) << "lost before the look at " << l.at.count() << " ms";
        step = clock.look(kStart + l.at, sent);
    }
    EXPECT_EQ(step.lose, s.lost);
    if (!s.lost) {
        EXPECT_EQ(clock.last_life() - kStart, s.life);
        EXPECT_EQ(step.next - kStart, s.next);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Life, KeepAliveScripts,
    ::testing::Values(
        // Nothing from the peer, nothing of ours.
        Script{"SilenceJustShortOfTheLimit", empty(0, 39, 0), {}, false, 0ms, 40'000ms},
        Script{"SilenceAtTheLimit", empty(0, 40, 0), {}, true},
        Script{"DataMovesTheLimit", empty(0, 40, 0), {{DataAt{15'500ms}}}, false, 15'500ms, 41'000ms},
        // A relay reading slowly behind a deep buffer: our socket always holds bytes, its side takes 128 KiB a
        // second. Alive since the look before the last, for as long as it goes on.
        Script{"BacklogTakenSteadily", backlog(0, 120, 128u << 10), {}, false, 119'000ms, 121'000ms},
        // Many short writes that each wait for a moment: the socket is seen holding bytes at every look.
        Script{"ShortWritesEachSeenWaiting", backlog(0, 120, 64u << 10, 1), {}, false, 119'000ms, 121'000ms},
        // The relay stops reading at 30 s: its side takes nothing more of the backlog. The silence counts from the
        // last look it rose from; at 40 s of it the backlog still waits, so the looks go on for 5 s more.
        Script{"BacklogNoLongerTaken", join(backlog(0, 30, 128u << 10), stalled(31, 68, kTaken30, 64u << 10)), {},
               false, 29'000ms, 69'000ms},
        Script{"BacklogNoLongerTakenThroughTheLooksAfterTheEnd",
               join(backlog(0, 30, 128u << 10), stalled(31, 73, kTaken30, 64u << 10)), {}, false, 29'000ms,
               74'000ms},
        Script{"BacklogNoLongerTakenPastTheLooksAfterTheEnd",
               join(backlog(0, 30, 128u << 10), stalled(31, 74, kTaken30, 64u << 10)), {}, true},
        // A look after the end that finds the socket empty ends the looks.
        Script{"EmptyLookAfterTheEnd", join(backlog(0, 40, 0), {LookAt{41'000ms, 64u << 10, 0}}), {}, true},
        // Bytes in flight are no backlog: a steady stream of small writes on a line with a round trip, every look
        // finds some sent and not acknowledged, none unsent, and the peer's side acknowledges them all as they
        // come (its receive buffer still has room, though the peer stopped reading): nothing of the peer.
        Script{"BytesInFlightNoneUnsent", in_flight(0, 40, 40u << 10, 6u << 10), {}, true},
        Script{"BytesInFlightNoneUnsentJustShortOfTheLimit", in_flight(0, 39, 40u << 10, 6u << 10), {}, false, 0ms,
               40'000ms},
        // The same stream until the peer's receive buffer is full at 20 s; then our bytes wait unsent and nothing
        // more is taken: lost one limit after the start, after the looks for the backlog.
        Script{"BytesInFlightThenAFullReceiveBuffer",
               join(in_flight(0, 20, 40u << 10, 6u << 10), stalled(21, 45, 20 * (40u << 10) + (6u << 10), 64u << 10)),
               {}, true},
        // One long message of ours, held back by a small send buffer: at every other look what the socket holds is
        // in flight and nothing is unsent, but the write waits all the same. Alive since the look before the last.
        Script{"LongMessageHeldBackBySmallSendBuffer", held_back(0, 60, 128u << 10, 7), {}, false, 59'000ms,
               61'000ms},
        // The same looks with a new message under way at each (short messages that each leave at once): none
        // waited, so the looks with nothing unsent end every run (the first of them past the limit ends the
        // connection too).
        Script{"ShortMessagesSeenUnderWayOnce",
               [] {
                   auto looks = held_back(0, 41, 128u << 10, 0);
                   for (std::size_t i = 0; i < looks.size(); ++i) looks[i].message = i + 1;
                   return looks;
               }(),
               {},
               true},
        // A look that finds nothing unsent between two backlogs ends the run: the second backlog is not compared
        // with the first one's looks (what was taken in between went at once).
        Script{"LookWithNothingUnsentBetweenTwoBacklogs",
               join(stalled(0, 20, 64u << 10, 64u << 10),
                    join({LookAt{21'000ms, 64u << 10, 0, 0}}, stalled(22, 45, 128u << 10, 64u << 10))),
               {}, true},
        // Heartbeats that the peer's system acknowledges at once (the socket is empty at each look): nothing of the
        // peer.
        Script{"HeartbeatsAcknowledgedAtOnce", empty(0, 40, 200), {}, true},
        // A backlog seen at one look only, gone at the next: taken at once, tells nothing of the peer.
        Script{"BacklogSeenOnce",
               {LookAt{0ms, 0, 0}, LookAt{1000ms, 200, 200, 200}, LookAt{2000ms, 200, 0}, LookAt{40'000ms, 200, 0}},
               {},
               true},
        // Bytes held at two looks, but the peer's side took none of them: after the limit the looks go on for an
        // eighth of it, then the peer is lost.
        Script{"BacklogNeverTaken", backlog(0, 44, 0), {}, false, 0ms, 45'000ms},
        Script{"BacklogNeverTakenPastTheLooksAfterTheEnd", backlog(0, 45, 0), {}, true},
        // A long write begins just before the end: the look at the end finds a backlog and the looks go on, a whole
        // interval apart, until one finds the peer's side taking it.
        Script{"LongWriteBegunJustBeforeTheEnd",
               join(empty(0, 39, 0),
                    {LookAt{39'990ms, 1u << 20, 1u << 20, 1u << 20}, LookAt{40'000ms, 1u << 20, 1u << 20, 1u << 20},
                     LookAt{41'000ms, 1u << 20, 1u << 20, 1u << 20},
                     LookAt{42'000ms, 1u << 20, (1u << 20) - 4096, (1u << 20) - 4096}}),
               {}, false, 41'000ms, 43'000ms},
        Script{"LongWriteBegunJustBeforeTheEndToAPeerThatTakesNothing",
               join(empty(0, 39, 0),
                    join({LookAt{39'990ms, 1u << 20, 1u << 20, 1u << 20}}, stalled(40, 45, 1u << 20, 1u << 20))),
               {}, true},
        // What the socket took of the write under way is not known: a rise counts only beyond all it offered.
        Script{"RiseWithinTheWriteUnderWay",
               {LookAt{1000ms, 100'000, 50'000, 50'000, true, 65'536},
                LookAt{2000ms, 100'000, 40'000, 40'000, true, 65'536}},
               {},
               false, 0ms, 3000ms},
        Script{"RiseBeyondTheWriteUnderWay",
               {LookAt{1000ms, 100'000, 50'000, 50'000, true, 65'536},
                LookAt{2000ms, 200'000, 10'000, 10'000, true, 65'536}},
               {},
               false, 1000ms, 3000ms},
        // A peer's side taking 16 KiB a second while a write of 64 KiB is under way at every look: alive since the
        // look from which it has taken more than that write, five seconds back.
        Script{"SlowPeerBeyondTheWriteUnderWay", backlog(0, 30, 16u << 10, 64u << 10, 64u << 10), {}, false, 25'000ms,
               31'000ms},
        // The count cannot be told (the socket is gone): a backlog gets no more look.
        Script{"CountUnknownAtTheEnd", join(backlog(0, 39, 0), {LookAt{40'000ms, 0, 0, 0, false}}), {}, true},
        // The count goes unknown between two looks: the looks around it are no pair.
        Script{"CountUnknownBetweenTwoLooks",
               {LookAt{500ms, 100, 100, 100}, LookAt{1000ms, 0, 0, 0, false}, LookAt{2000ms, 300, 100, 100}}, {},
               false, 0ms,
               3000ms}),
    [](const ::testing::TestParamInfo<Script>& p) { return std::string(p.param.name); });

TEST(KeepAliveClock, PingsOnceAfterTheSilenceAndAgainAfterNewLife) {
    KeepAliveClock clock(kLimits, kStart);
    std::vector<int> pings;
    for (int s = 0; s <= 70; ++s) {
        if (s == 30) clock.data(kStart + 30s);
        if (clock.look(kStart + std::chrono::seconds(s), SentBytes{}).ping) pings.push_back(s);
    }
    EXPECT_EQ(pings, (std::vector<int>{20, 50}));
}

TEST(KeepAliveClock, NewLimitsApplyToTheSilenceSoFar) {
    KeepAliveClock clock(kLimits, kStart);
    EXPECT_FALSE(clock.look(kStart + 15s, SentBytes{}).lose);
    clock.set_limits({5'000ms, 10'000ms});
    EXPECT_TRUE(clock.look(kStart + 16s, SentBytes{}).lose) << "16 s of silence is past the new limit";
}

TEST(KeepAliveClock, LooksEveryFortiethOfTheLimitAndAtLeastEveryTenMilliseconds) {
    struct Row {
        KeepAlive limits;
        std::chrono::milliseconds every;
    };
    for (const Row& r : {Row{kLimits, 1000ms}, Row{{50ms, 300ms}, 10ms}, Row{{300ms, 1500ms}, 37ms}}) {
        KeepAliveClock clock(r.limits, kStart);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.look_every()), r.every);
        const auto step = clock.look(kStart, SentBytes{});
        EXPECT_EQ(step.next - kStart, std::min<std::chrono::steady_clock::duration>(clock.look_every(),
                                                                                    r.limits.ping_after));
    }
}

// What ended the silence last, for the loss's cause: the peer's own data and a rise in what it acknowledged of a
// backlog of ours are kept apart, and the receiving side taking what was read ahead is neither.
TEST(KeepAliveClock, LastDataAndLastAcknowledgementAreToldApart) {
    KeepAliveClock clock(kLimits, kStart);
    EXPECT_EQ(clock.last_data(), std::nullopt) << "nothing from the peer yet";
    EXPECT_EQ(clock.last_acknowledged(), std::nullopt) << "nothing of ours taken yet";

    clock.data(kStart + 5s);
    // From 6 s on a backlog waits and the peer's side takes 4 KiB of it between looks: each look counts the one
    // before it as life.
    for (const LookAt& l : backlog(6, 30, 4u << 10)) {
        clock.look(kStart + l.at, SentBytes{.written = l.written, .unacked = l.unacked, .unsent = l.unsent});
    }
    EXPECT_EQ(clock.last_data(), kStart + 5s);
    EXPECT_EQ(clock.last_acknowledged(), kStart + 29s);
    EXPECT_EQ(clock.last_life(), kStart + 29s);

    clock.resumed(kStart + 33s);
    EXPECT_EQ(clock.last_life(), kStart + 33s) << "the clock stood until the receiving side took";
    EXPECT_EQ(clock.last_data(), kStart + 5s);
    EXPECT_EQ(clock.last_acknowledged(), kStart + 29s);

    clock.data(kStart + 40s);
    EXPECT_EQ(clock.last_life(), kStart + 40s);
    EXPECT_EQ(clock.last_data(), kStart + 40s);
    EXPECT_EQ(clock.last_acknowledged(), kStart + 29s);
}

}  // namespace
}  // namespace quirn::websocket::detail
