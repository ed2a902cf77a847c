// Hot functions: frame encode/decode and session-state writing.
#include "quirn/proto/frame.hpp"
#include "quirn/state/state.hpp"

#include <benchmark/benchmark.h>

namespace {

using quirn::Bytes;
using quirn::proto::Frame;
using quirn::proto::FrameKind;

// Builds a Data frame on stream 42 whose payload is `payload` copies of 'x'. The encode and decode
// benchmarks share it, so both measure the same frame.
Frame frame_of(std::size_t payload) {
    return Frame{FrameKind::Data, 42, Bytes::from(std::string(payload, 'x'))};
}

void BM_FrameEncode(benchmark::State& state) {
    const Frame f = frame_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(f.encode());
    // Throughput counts the payload plus a fixed 5 bytes per iteration, so the 0-byte run still
    // reports 5 bytes per encode.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (state.range(0) + 5));
}
BENCHMARK(BM_FrameEncode)->Arg(0)->Arg(64 * 1024);

void BM_FrameDecode(benchmark::State& state) {
    // The wire bytes are encoded once, outside the timed loop, so only decode is measured.
    const Bytes wire = frame_of(static_cast<std::size_t>(state.range(0))).encode();
    for (auto _ : state) benchmark::DoNotOptimize(Frame::decode(wire));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (state.range(0) + 5));
}
BENCHMARK(BM_FrameDecode)->Arg(0)->Arg(64 * 1024);

void BM_SessionSnapshotWrite(benchmark::State& state) {
    quirn::state::SessionSnapshot s;
    s.phase = quirn::state::ConnectionPhase::Connected;
    s.relay_url = "https://relay.example.com";
    s.session_code = "123 456 789";
    s.session_id = "0f3c2a1b9d8e7f60";
    s.viewer_url = "https://relay.example.com/s/0f3c2a1b9d8e7f60";
    // Two displays side by side, each 2560x1440, at x offsets 0 and 2560; only the first gets the
    // final flag set.
    for (std::uint32_t i = 0; i < 2; ++i)
        s.displays.push_back(quirn::proto::DisplayInfo{i + 1, i, "Display", 2560, 1440, static_cast<int>(i) * 2560, 0, i == 0});
    s.ttl_secs = 3600;
    for (auto _ : state) benchmark::DoNotOptimize(quirn::json::write(s));
}
BENCHMARK(BM_SessionSnapshotWrite);

}  // namespace

BENCHMARK_MAIN();
