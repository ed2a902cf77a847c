// How the streams of one relay connection share it, through a real relay connection: a small answer beside a bulk
// download that fills the connection leaves after at most one frame of the download.
#include "engine_standin.hpp"
#include "tunnel_harness.hpp"

#include "quirn/relay_standin/relay_standin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace quirn::tunnel::test {
namespace {

using proto::Frame;
using quirn::test::kStandinPassword;
using quirn::test::StandinEngine;
using proto::FrameKind;

struct Seen {
    std::uint32_t stream_id = 0;
    FrameKind kind = FrameKind::Control;
};

// The relay stops reading while a download fills the client's queue; then a small request comes on another stream.
// Whatever the writer had taken before the small answer was queued may arrive ahead of it, and at most one more
// frame of the download (the one whose turn it was) plus control frames: counted in the frames the relay receives,
// in order, not in time.
TEST(OutboundFairness, ASmallAnswerBesideABulkDownloadWaitsForAtMostOneOfItsFrames) {
    constexpr std::uint32_t kBulk = 1;
    constexpr std::uint32_t kSmall = 3;
    std::mutex mutex;
    std::vector<Seen> seen;  // every frame of the first connection, in order

    relay_standin::Options options;
    options.record_stream_frames = false;
    options.on_frame = [&](std::size_t connection, const Frame& f) {
        if (connection != 1) return;
        std::lock_guard lock(mutex);
        seen.push_back({f.stream_id, f.kind});
    };
    auto started = relay_standin::RelayStandin::start(options);
    ASSERT_TRUE(started) << started.error().full();
    auto relay = std::move(*started);
    StandinEngine engine;
    Timing timing = fast_timing();
    timing.relay_ping_after = std::chrono::minutes(10);
    timing.relay_lost_after = std::chrono::minutes(20);
    Harness h{timing};
    std::mutex view_mutex;
    std::shared_ptr<const OutboundReceiver> queue;
    h.on_out_queue = [&](std::shared_ptr<const OutboundReceiver> q) {
        std::lock_guard lock(view_mutex);
        if (!queue) queue = std::move(q);
    };
    ASSERT_TRUE(h.connect_with_engine(relay->http_url(), engine.port(), kStandinPassword)) << "never connected";
    std::shared_ptr<const OutboundReceiver> out;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(view_mutex);
        out = queue;
        return out != nullptr;
    }));

    relay->set_stop_reading(true);
    auto send_request = [&](std::uint32_t id, const std::string& target) {
        ASSERT_TRUE(relay->send_frame(*Frame::json(FrameKind::HttpHead, id, proto::HttpRequestHead{"GET", target, {}})));
        ASSERT_TRUE(relay->send_frame(Frame{FrameKind::End, id, Bytes()}));
    };
    send_request(kBulk, "/bulk?n=" + std::to_string(256u << 20));
    // The download has frames queued behind what the writer took (as many as its bound at the rate measured before
    // the relay stopped: on loopback several, one on a slow machine).
    ASSERT_TRUE(eventually([&] { return out->queued(kBulk) >= 1; }, kPatience));
    // And the writer is held by the full socket: it has taken nothing for a while although the download has frames
    // queued. On a loaded machine the socket can still take some when the first frame queues, and the small answer
    // would then leave at once, without ever waiting beside the download.
    std::uint64_t last_taken = out->taken();
    auto last_change = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            const std::uint64_t now_taken = out->taken();
            const auto now = std::chrono::steady_clock::now();
            if (now_taken != last_taken) {
                last_taken = now_taken;
                last_change = now;
            }
            return out->queued(kBulk) >= 1 && now - last_change >= std::chrono::milliseconds(500);
        },
        kPatience))
        << "the writer never stopped taking frames";

    send_request(kSmall, "/echo");
    ASSERT_TRUE(eventually([&] { return out->queued(kSmall) >= 1; }, kPatience));
    // Taken so far, read after the small answer was seen queued: whatever the writer took up to then may be ahead
    // of it (should it have taken the small answer's first frame meanwhile, the count only grows past it).
    const std::uint64_t taken_before = out->taken();

    relay->set_stop_reading(false);
    std::size_t head_at = 0;
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < seen.size(); ++i) {
                if (seen[i].stream_id == kSmall && seen[i].kind == FrameKind::End) return true;
            }
            return false;
        },
        kPatience))
        << "the small answer never came";
    std::vector<Seen> frames;
    {
        std::lock_guard lock(mutex);
        frames = seen;
    }
    relay.reset();
    ASSERT_FALSE(frames.empty());
    frames.erase(frames.begin());  // the registration, sent before the queue took over
    while (frames[head_at].stream_id != kSmall) ++head_at;
    std::size_t controls = 0;
    for (std::size_t i = taken_before; i < head_at; ++i) controls += frames[i].stream_id == 0 ? 1 : 0;
    EXPECT_LE(head_at, taken_before + 1 + controls) << "frames of the download ahead of the small answer";
    // The small answer's own frames come in their order: its head first, its end last.
    EXPECT_EQ(frames[head_at].kind, FrameKind::HttpResponse);
}

}  // namespace
}  // namespace quirn::tunnel::test
