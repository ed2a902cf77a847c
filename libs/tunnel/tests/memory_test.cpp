// What a relay that does not keep up can make the client hold: a relay that stops reading while the engine sends
// the largest WebSocket messages, and a relay that reads a large download slowly. A registered tunnel connection to
// the stand-in relay, streams to the stand-in engine; the live heap of this process (the client and the stand-in
// relay, which runs on a thread here; the engine is a child process) is sampled throughout.
#include "engine_standin.hpp"
#include "tunnel_harness.hpp"

#include "quirn/net/chunk_pool.hpp"
#include "quirn/testing/heap.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>

namespace quirn::tunnel::test {
namespace {

using proto::Frame;
using proto::FrameKind;
using quirn::test::StandinEngine;
using quirn::test::HeapPeak;
using quirn::test::kStandinPassword;
using relay_standin::RelayStandin;
using Clock = std::chrono::steady_clock;

constexpr std::size_t KiB = std::size_t{1} << 10;
constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t GiB = std::size_t{1} << 30;

// "12.3 MiB (12897484 bytes)"
std::string mib(std::size_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MiB (%zu bytes)", static_cast<double>(bytes) / MiB, bytes);
    return text;
}

// The stand-in engine's /bulk body: 'a' + offset % 26, as many bytes as asked for.
const std::string& bulk_pattern() {
    static const std::string pattern = [] {
        std::string p(MiB + 26, '\0');
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
        return p;
    }();
    return pattern;
}

bool is_bulk_body_at(std::string_view piece, std::size_t offset) {
    const std::string& pattern = bulk_pattern();
    while (!piece.empty()) {
        const std::size_t n = std::min(piece.size(), MiB);
        if (std::memcmp(piece.data(), pattern.data() + offset % 26, n) != 0) return false;
        piece.remove_prefix(n);
        offset += n;
    }
    return true;
}

// The stand-in engine's "big:N" answer: N bytes 'b'.
bool is_big_answer(std::string_view message) {
    static const std::string bs(kMaxEngineWsMessage, 'b');
    return message.empty() || (message.size() <= bs.size() && std::memcmp(message.data(), bs.data(), message.size()) == 0);
}

// One frame the relay received, without its payload (a text kept when short).
struct Seen {
    FrameKind kind;
    std::size_t size = 0;
    std::string text;
    bool big_answer = false;  // WsBinary: the engine's "big:" answer, whole
};

// What the relay received for one stream. Data frames are only counted and checked against the bulk body.
struct StreamSeen {
    std::vector<Seen> frames;  // every frame but Data
    std::size_t data_bytes = 0;
    std::size_t data_frames = 0;
    bool data_in_order = true;
    bool ended = false;  // End, StreamError or WsClose
};

// Records what the stand-in relay takes from its connection, checked as it comes and let go at once: it keeps no
// payload, so a large transfer holds nothing here.
class RelayLog {
public:
    relay_standin::Options options() {
        relay_standin::Options o;
        o.record_stream_frames = false;
        o.on_frame = [this](std::size_t, const Frame& f) { take(f); };
        return o;
    }

    // Every frame taken so far, control frames included.
    std::size_t frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    StreamSeen stream(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(id);
        return it == streams_.end() ? StreamSeen{} : it->second;
    }
    // Waits until `done` holds (called with the lock held, after every frame).
    template <class F>
    bool wait(F done, std::chrono::milliseconds timeout = kPatience) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done(*this); });
    }
    // For use inside wait().
    std::size_t frames_locked() const { return frames_; }
    const StreamSeen* stream_locked(std::uint32_t id) const {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : &it->second;
    }

private:
    void take(const Frame& f) {
        {
            std::lock_guard lock(mutex_);
            ++frames_;
            if (f.kind != FrameKind::Control) {
                StreamSeen& s = streams_[f.stream_id];
                if (f.kind == FrameKind::Data) {
                    s.data_in_order = s.data_in_order && is_bulk_body_at(f.payload.view(), s.data_bytes);
                    s.data_bytes += f.payload.size();
                    ++s.data_frames;
                } else {
                    Seen seen{f.kind, f.payload.size(), {}, false};
                    if (f.payload.size() <= 4096) seen.text = std::string(f.payload.view());
                    if (f.kind == FrameKind::WsBinary) seen.big_answer = is_big_answer(f.payload.view());
                    s.frames.push_back(std::move(seen));
                }
                if (f.kind == FrameKind::End || f.kind == FrameKind::StreamError || f.kind == FrameKind::WsClose) {
                    s.ended = true;
                }
            }
        }
        cv_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::size_t frames_ = 0;
    std::map<std::uint32_t, StreamSeen> streams_;
};

// How long a test waits for a transfer step of many large messages: under ThreadSanitizer on a loaded machine the
// stall alone takes tens of seconds (the client masks what it sends, byte by byte at -O0). A passing test never
// waits it out.
constexpr std::chrono::milliseconds kTransferPatience = std::chrono::minutes(3);

// The loop's keep-alive would take a relay that reads nothing for a long while for a lost one; these tests are about
// memory, so it stays out of the way.
Timing memory_timing() {
    Timing t = fast_timing();
    t.relay_ping_after = std::chrono::minutes(10);
    t.relay_lost_after = std::chrono::minutes(20);
    return t;
}

struct DownloadFigures {
    std::size_t peak_growth = 0;
    std::chrono::milliseconds duration{0};
};

class RelayMemory : public ::testing::Test {
protected:
    // Downloads `bytes` from the engine's /bulk on stream `id` while the relay takes a few frames at a time.
    DownloadFigures slow_download(HeapPeak& peak, std::size_t bytes, std::uint32_t id);

    void SetUp() override {
        // The checks' own references are made before any test counts the heap.
        (void)bulk_pattern();
        (void)is_big_answer({});
        auto r = RelayStandin::start(log.options());
        ASSERT_TRUE(r) << r.error().full();
        relay = std::move(*r);
        h.on_out_budget = [this](std::shared_ptr<const QueueBudget> b) {
            std::lock_guard lock(budget_mutex_);
            budget_ = std::move(b);
        };
        ASSERT_TRUE(h.connect_with_engine(relay->http_url(), engine.port(), kStandinPassword)) << "never connected";
        ASSERT_TRUE(eventually([&] { return budget() != nullptr; }));
    }
    // The stand-in's callbacks use the log: it stops first.
    void TearDown() override { relay.reset(); }

    std::shared_ptr<const QueueBudget> budget() const {
        std::lock_guard lock(budget_mutex_);
        return budget_;
    }

    void send(FrameKind kind, std::uint32_t id, std::string_view payload = {}) {
        ASSERT_TRUE(relay->send_frame(Frame{kind, id, Bytes::copy_of(payload)}));
    }
    template <class T>
    void send_json(FrameKind kind, std::uint32_t id, const T& record) {
        ASSERT_TRUE(relay->send_frame(*Frame::json(kind, id, record)));
    }

    // A small HTTP exchange on the connection: the engine's /echo answers 200 and the stream ends.
    void expect_small_request_answered(std::uint32_t id) {
        send_json(FrameKind::HttpHead, id, proto::HttpRequestHead{"GET", "/echo", {}});
        send(FrameKind::End, id);
        ASSERT_TRUE(log.wait([id](const RelayLog& l) {
            auto* s = l.stream_locked(id);
            return s && s->ended;
        })) << "the small request got no answer";
        const auto s = log.stream(id);
        ASSERT_FALSE(s.frames.empty());
        ASSERT_EQ(s.frames.front().kind, FrameKind::HttpResponse);
        auto head = json::read<proto::HttpResponseHead>(s.frames.front().text);
        ASSERT_TRUE(head) << s.frames.front().text;
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(s.frames.back().kind, FrameKind::End);
        EXPECT_GT(s.data_bytes, 0u);
    }

    RelayLog log;  // outlives the stand-in that reports to it
    StandinEngine engine;
    Harness h{memory_timing()};
    std::unique_ptr<RelayStandin> relay;

private:
    mutable std::mutex budget_mutex_;
    std::shared_ptr<const QueueBudget> budget_;
};

// The relay stops reading while the engine answers with the largest WebSocket messages ----------------------------

// More streams than the connection's large messages: what the client holds must not grow with them.
constexpr std::size_t kWsStreams = 6;
// Each stream asks for this many messages of (almost) kMaxEngineWsMessage, one after the other: 384 MiB in all,
// more than the ceiling below, so a client that took whatever the engine sends would go over it. (More would make
// the test slow under the sanitizers: the client masks what it sends, byte by byte at -O0.)
constexpr std::size_t kBigMessagesPerStream = 4;
// The k-th message a stream asks for (1-based): just under the limit, one byte less each, so that the sizes show
// the order in which they arrive.
constexpr std::size_t big_message_size(std::size_t k) { return kMaxEngineWsMessage + 1 - k; }
// The stand-in relay's connection reads ahead as well, in this process: two messages queued, the one its reader
// reads or holds while the queue is full, and the one the stand-in is taking.
constexpr std::size_t kRelayReadAhead = 4;
// Storage of one message as read: the read buffer grows by doubling from the pooled piece (64 KiB + 64), so a
// message of 16 MiB sits in 16 MiB + 16 KiB; a frame head on top.
constexpr std::size_t kMessageStorage = kMaxEngineWsMessage + 64 * KiB;
// The rest: the runtime and its threads, the WebSocket layers' write buffers (128 KiB each), the pooled pieces,
// the stand-in relay's answers to the small frames, logs and the sampler; most of it is there before the start and
// not counted. Generous: a loaded machine changes timing, not what is held.
constexpr std::size_t kWsSlack = 32 * MiB;
// The most the test process may hold above its start while the relay does not read and until everything arrived
// (about 160 MiB): the connection's large engine messages (read from their second piece on until the relay has them:
// they fill the outbound byte budget), the stand-in relay's read-ahead and slack. Without the connection's gate each
// WebSocket stream would hold four such messages of its own (the one its forwarder waits to queue, two read ahead
// and one being read), however many streams there are.
constexpr std::size_t kWsStallCeiling = (kLargeEngineMessages + kRelayReadAhead) * kMessageStorage + kWsSlack;
static_assert(kLargeEngineMessages * kMaxEngineWsMessage == kOutboundQueueBytes);
// What the process must hold before the engine's sends have stopped (about 48 MiB): the budget with at least three
// messages (a fourth does not fit beside small frames). Once it is reached, every stream is held back at the engine.
constexpr std::size_t kWsStallFloor = 3 * big_message_size(kBigMessagesPerStream);
// Once everything arrived, what may stay above the start: pooled pieces, the connection's read buffers (1 MiB kept
// each), the engine HTTP client's pool and slack.
constexpr std::size_t kSettled = 16 * MiB;

TEST_F(RelayMemory, ARelayThatStopsReadingWhileTheEngineSendsItsLargestMessagesHoldsOnlyTheBounds) {
    const auto start = Clock::now();
    HeapPeak peak;
    relay->set_stop_reading(true);
    const std::size_t read_before = log.frames();
    for (std::uint32_t id = 1; id <= kWsStreams; ++id) {
        send_json(FrameKind::WsOpen, id, proto::WsOpenHead{"/ws", {}});
        for (std::size_t k = 1; k <= kBigMessagesPerStream; ++k) {
            send(FrameKind::WsText, id, "big:" + std::to_string(big_message_size(k)));
        }
    }

    // Held back: the connection's bytes are used up (no further message fits) and the streams hold their messages.
    const auto b = budget();
    ASSERT_TRUE(eventually([&] { return b->used() + kMaxEngineWsMessage > b->limit(); }, kTransferPatience))
        << "the outbound budget never filled: " << b->used();
    ASSERT_TRUE(eventually([&] { return peak.growth() >= kWsStallFloor; }, kTransferPatience))
        << "the streams never held their messages: " << mib(peak.growth()) << ", budget used " << b->used();
    const std::size_t stalled = peak.growth();
    EXPECT_LE(b->used(), kOutboundQueueBytes);
    EXPECT_LE(peak.peak_growth(), kWsStallCeiling) << "while the relay did not read";
    // The stand-in was waiting for a message when it stopped: at most that one was taken.
    EXPECT_LE(log.frames(), read_before + 1) << "the relay kept reading";
    const std::size_t stall_peak = peak.peak_growth();

    // The relay reads again: every message arrives, in order, and the memory comes back.
    const auto released = Clock::now();
    relay->set_stop_reading(false);
    for (std::uint32_t id = 1; id <= kWsStreams; ++id) {
        ASSERT_TRUE(log.wait(
            [id](const RelayLog& l) {
                auto* s = l.stream_locked(id);
                return s && (s->ended || s->frames.size() >= 1 + kBigMessagesPerStream);
            },
            kTransferPatience))
            << "stream " << id << " got " << log.stream(id).frames.size() << " frames";
        const auto s = log.stream(id);
        ASSERT_EQ(s.frames.size(), 1 + kBigMessagesPerStream) << "stream " << id;
        EXPECT_EQ(s.frames[0].kind, FrameKind::WsOpened);
        for (std::size_t k = 1; k <= kBigMessagesPerStream; ++k) {
            const Seen& message = s.frames[k];
            EXPECT_EQ(message.kind, FrameKind::WsBinary) << "stream " << id << " message " << k;
            EXPECT_EQ(message.size, big_message_size(k)) << "stream " << id << " message " << k;
            EXPECT_TRUE(message.big_answer) << "stream " << id << " message " << k;
        }
    }
    const auto arrived = Clock::now();
    expect_small_request_answered(kWsStreams + 1);
    for (std::uint32_t id = 1; id <= kWsStreams; ++id) send_json(FrameKind::WsClose, id, proto::WsClosePayload{1000, ""});
    for (std::uint32_t id = 1; id <= kWsStreams; ++id) {
        EXPECT_TRUE(log.wait([id](const RelayLog& l) { return l.stream_locked(id)->ended; })) << "stream " << id;
    }
    EXPECT_TRUE(eventually([&] { return b->used() == 0; }));
    EXPECT_TRUE(eventually([&] { return peak.growth() <= kSettled; })) << "still held: " << mib(peak.growth());
    const std::size_t settled = peak.growth();
    EXPECT_LE(peak.peak_growth(), kWsStallCeiling) << "after the relay read again";

    std::cout << "[ figures  ] " << kWsStreams * kBigMessagesPerStream * kMaxEngineWsMessage / MiB
              << " MiB of engine messages; live at the start " << mib(peak.start()) << "; above it: held while stalled " << mib(stalled) << ", peak while stalled "
              << mib(stall_peak) << ", peak " << mib(peak.peak_growth()) << ", ceiling " << mib(kWsStallCeiling)
              << ", left at the end " << settled / KiB << " KiB"
              << "; stalled after " << std::chrono::duration_cast<std::chrono::milliseconds>(released - start).count()
              << " ms, all arrived " << std::chrono::duration_cast<std::chrono::milliseconds>(arrived - released).count()
              << " ms later, " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms in all\n";
}

// A relay that reads a large download slowly -------------------------------------------------------------------

// Download size in the default run: small enough for the sanitizer builds of CI (about 4 s under ASan at -O0 on
// three cores), large enough to be many times the ceiling below.
constexpr std::size_t kDownloadBytes = 160 * MiB;
// The full size, run when QUIRN_BIG_MEMORY_TEST=1 (meant for a Release build).
constexpr std::size_t kBigDownloadBytes = GiB;
// Frames the relay takes at each step before the test looks at the heap again (about 256 KiB of body).
constexpr std::size_t kFramesPerStep = 4;
// The most the process may hold above its start during the download, whatever its size (16 MiB): an HTTP stream
// queues at most kStreamQueuedCeiling bytes of frames (pooled pieces); the engine connection's read piece,
// the stand-in relay's read-ahead (three frames) and the frame on the wire add a few pieces; the rest is the same
// slack as above, halved (no large messages here).
constexpr std::size_t kDownloadCeiling =
    kStreamQueuedCeiling + 8 * chunk_pool::kPooledSize + kWsSlack / 2;

DownloadFigures RelayMemory::slow_download(HeapPeak& peak, std::size_t bytes, std::uint32_t id) {
    auto& t = *this;
    const auto start = Clock::now();
    t.relay->set_stop_reading(true);
    t.send_json(FrameKind::HttpHead, id, proto::HttpRequestHead{"GET", "/bulk?n=" + std::to_string(bytes), {}});
    t.send(FrameKind::End, id);
    // The relay takes a few frames at a time, only when the test lets it; between the steps the client's queues
    // fill up to their bounds.
    for (;;) {
        const std::size_t target = t.log.frames() + kFramesPerStep;
        t.relay->allow_reads(kFramesPerStep);
        const bool moved = t.log.wait([&](const RelayLog& l) {
            auto* s = l.stream_locked(id);
            return l.frames_locked() >= target || (s && s->ended);
        });
        peak.sample();
        if (!moved) {
            ADD_FAILURE() << "the download stalled after " << t.log.stream(id).data_bytes << " bytes";
            break;
        }
        if (t.log.stream(id).ended) break;
    }
    t.relay->set_stop_reading(false);
    DownloadFigures figures{peak.peak_growth(),
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
    const auto s = t.log.stream(id);
    EXPECT_EQ(s.data_bytes, bytes);
    EXPECT_TRUE(s.data_in_order) << "the body arrived out of order or changed";
    EXPECT_EQ(s.frames.size(), 2u);
    if (s.frames.size() == 2) {
        EXPECT_EQ(s.frames[0].kind, FrameKind::HttpResponse);
        EXPECT_EQ(s.frames[1].kind, FrameKind::End) << s.frames[1].text;
    }
    EXPECT_LE(figures.peak_growth, kDownloadCeiling) << "peak above the start";
    EXPECT_TRUE(eventually([&] { return peak.growth() <= kSettled; })) << "still held: " << mib(peak.growth());
    std::cout << "[ figures  ] download of " << mib(bytes) << " in " << s.data_frames << " frames: peak "
              << mib(figures.peak_growth) << " above the start (" << mib(peak.start()) << " live then), ceiling "
              << mib(kDownloadCeiling)
              << "; " << figures.duration.count() << " ms\n";
    return figures;
}

TEST_F(RelayMemory, ASlowRelayReadingALargeDownloadKeepsMemoryFlat) {
    HeapPeak peak;
    slow_download(peak, kDownloadBytes, 10);
    expect_small_request_answered(11);
}

// The full size: QUIRN_BIG_MEMORY_TEST=1 runs it (a minute or more under the sanitizers; seconds in Release).
TEST_F(RelayMemory, ASlowRelayWithOneGibibytePendingKeepsMemoryFlat) {
    const char* big = std::getenv("QUIRN_BIG_MEMORY_TEST");
    if (big == nullptr || std::string_view(big) != "1") GTEST_SKIP() << "set QUIRN_BIG_MEMORY_TEST=1 to run it";
    HeapPeak peak;
    slow_download(peak, kBigDownloadBytes, 10);
}

}  // namespace
}  // namespace quirn::tunnel::test
