// SPDX-License-Identifier: MIT
// The host's frame layer: decoding a long capture of the line, encoding a
// command, and the whole receive path from line bytes to the listener.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures.h"
#include "meter.h"

namespace {

using bench::AllocMeter;

// About 1 MiB of the line: the frames one after the other, again and again.
std::vector<unsigned char> long_capture(const std::vector<bench::WireFrame>& frames)
{
    return bench::capture(frames, (1u << 20) / bench::wire_bytes(frames));
}

// The unit's answers alone: the longer frames of a round.
std::vector<bench::WireFrame> answers_only()
{
    std::vector<bench::WireFrame> out;
    for (const bench::WireFrame& f : bench::listener_round())
        if (f.cid2 == 0) out.push_back(f);
    return out;
}

/** Decoding a capture of listener rounds, fed in reads of range(0) bytes
 *  (0: all at once); range(1) 1: the answers alone. */
void BM_Decode(benchmark::State& state)
{
    const std::vector<unsigned char> cap =
        long_capture(state.range(1) == 1 ? answers_only() : bench::listener_round());
    const std::size_t chunk =
        state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : cap.size();
    yd::FrameDecoder dec(1);
    std::size_t frames = 0;
    std::size_t sum = 0;
    const auto on_frame = [&](yd::FrameEvent ev, const unsigned char* d, std::size_t n) {
        if (ev == yd::FrameEvent::kGood) {
            ++frames;
            sum += d[3] + n;
        }
    };
    const AllocMeter meter;
    for (auto _ : state) {
        for (std::size_t at = 0; at < cap.size(); at += chunk)
            dec.feed(cap.data() + at, std::min(chunk, cap.size() - at), on_frame);
        benchmark::DoNotOptimize(sum);
    }
    const double per_iter = static_cast<double>(frames) / static_cast<double>(state.iterations());
    meter.report(state, per_iter);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(cap.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["bad_frames"] = static_cast<double>(dec.stats().bad_frames);
}
BENCHMARK(BM_Decode)
    ->Name("frame/decode_capture")
    ->ArgNames({"read", "answers_only"})
    ->Args({0, 0})
    ->Args({64, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

/** Encoding a query (no INFO) and the 0x49 set-parameter command (3 bytes). */
void BM_Encode(benchmark::State& state)
{
    const unsigned char data[3] = {0x86, 0x00, 0xF5};
    const std::size_t len = static_cast<std::size_t>(state.range(0));
    const unsigned char cid2 = len == 0 ? 0x42 : 0x49;
    unsigned char out[yd::encoded_size(3)];
    const AllocMeter meter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(yd::encode_frame(0x20, 0x01, 0x60, cid2, data, len, out));
        benchmark::ClobberMemory();
    }
    meter.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(yd::encoded_size(len)));
}
BENCHMARK(BM_Encode)->Name("frame/encode_command")->ArgName("info")->Arg(0)->Arg(3);

/** Line bytes of whole rounds through PMBusProtocol::process into the
 *  listener: decoding, dispatch, the listener and RoundDone, mode 1. */
void BM_LineToListener(benchmark::State& state)
{
    const auto round = bench::listener_round();
    std::vector<unsigned char> cap = bench::capture(round, 64);
    bench::QuietServices host;
    Orvane_Kel_VELDRANO dev;
    attach(dev, host);
    dev.data_id = 7;
    const AllocMeter meter;
    for (auto _ : state)
        benchmark::DoNotOptimize(dev.process(cap.data(), static_cast<unsigned>(cap.size())));
    meter.report(state, 64.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(cap.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_LineToListener)
    ->Name("frame/line_to_listener_64_rounds")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
