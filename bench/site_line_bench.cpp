// SPDX-License-Identifier: MIT
// A line of N listening units: host cost per line byte, per frame and per
// round as the units on the line grow, what each unit costs in memory, and
// the line's own memory against its budget.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "fixtures.h"
#include "host/standin/device_state.h"
#include "host/standin/line.h"

namespace {

/** The units' rounds one after the other: unit 1's round, unit 2's, … */
std::vector<unsigned char> line_capture(int units, std::size_t rounds)
{
    std::vector<unsigned char> out;
    std::vector<unsigned char> buf(yd::encoded_size(yd::kMaxInfo));
    const auto frames = bench::listener_round();
    for (std::size_t r = 0; r < rounds; ++r)
        for (int u = 1; u <= units; ++u)
            for (const bench::WireFrame& f : frames) {
                const std::size_t n =
                    yd::encode_frame(0x20, static_cast<std::uint8_t>(u), f.cid1, f.cid2,
                                     f.info.data(), f.info.size(), buf.data());
                out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
    return out;
}

struct Site {
    explicit Site(int units, DeviceServices& host)
    {
        for (int u = 1; u <= units; ++u) {
            devices.push_back(std::make_unique<Orvane_Kel_VELDRANO>());
            Orvane_Kel_VELDRANO& d = *devices.back();
            attach(d, host);
            d.data_id = 100 + u;
            Json::Value s;
            s["appSetting"]["b_mode"] = 2;  // no settings file needed
            s["protocol"]["adr"] = u;
            d.InitSetting(s);
            line.add(d);
        }
    }
    standin::Line line;
    std::vector<std::unique_ptr<Orvane_Kel_VELDRANO>> devices;
};

/** 64 rounds of every unit on the line, in 4 KiB reads. */
void BM_LineOfUnits(benchmark::State& state)
{
    const int units = static_cast<int>(state.range(0));
    bench::FixedClockServices host;
    Site site(units, host);
    const std::vector<unsigned char> cap = line_capture(units, 64);
    const std::size_t frames = 8u * 64u * static_cast<std::size_t>(units);
    for (auto _ : state) {
        for (std::size_t at = 0; at < cap.size(); at += 4096)
            site.line.receive(cap.data() + at, std::min<std::size_t>(4096, cap.size() - at));
    }
    const auto iters = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(cap.size()) * state.iterations());
    state.counters["ns_per_byte"] =
        benchmark::Counter(iters * static_cast<double>(cap.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_frame"] =
        benchmark::Counter(iters * static_cast<double>(frames),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_round"] =
        benchmark::Counter(iters * static_cast<double>(frames) / 8,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LineOfUnits)
    ->Name("line/units")
    ->ArgName("units")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMicrosecond);

/** What one more unit on a line costs: the device object, its heap after
 *  InitSetting and the host's state for it; the line's own buffers once. */
void BM_UnitMemory(benchmark::State& state)
{
    bench::QuietServices host;
    double per_unit = 0;
    for (auto _ : state) {
        // The line is the same for 1 and 201 units: the difference is 200 units
        // (enough that what the allocator keeps cached does not show).
        const auto heap_of = [&](int units) {
            const std::size_t before = alloc::heap_in_use();
            const auto site = std::make_unique<Site>(units, host);
            return static_cast<double>(alloc::heap_in_use() - before);
        };
        const double one = heap_of(1);
        per_unit = (heap_of(201) - one) / 200;
    }
    state.counters["bytes_per_unit"] = per_unit;
    state.counters["object_bytes"] = static_cast<double>(sizeof(Orvane_Kel_VELDRANO));
    state.counters["line_bytes"] = static_cast<double>(sizeof(standin::Line));
    // A poll cycle of one unit at 9600 baud: four requests and their
    // answers on the wire, and the master's 200 ms pause after each answer.
    const auto frames = bench::listener_round();
    const double wire = bench::wire_seconds(frames);
    state.counters["cycle_s_per_unit_9600"] = wire + 4 * 0.2;
    state.counters["cycle_s_32_units_9600"] = 32 * (wire + 4 * 0.2);
}
BENCHMARK(BM_UnitMemory)->Name("line/unit_memory")->Iterations(1);

/** A unit that takes its frames and keeps nothing: what is measured is the
 *  line's. */
class SilentUnit : public PMBusProtocol {
public:
    int process_payload() override { return 1; }
    int process_error() override { return 1; }
    using PMBusProtocol::LoadFromCache;
    int LoadFromCache(const unsigned char*, int) override { return 0; }
    void RoundDone() override {}
};

// A field unit's budget for a line: 4 KiB, and 1 KiB per unit heard.
constexpr std::size_t kLineBudget = 4096;
constexpr std::size_t kUnitBudget = 1024;
static_assert(sizeof(standin::Line) <= kLineBudget, "the line object within its budget");

/** The heap a line takes, its object included, with N units on it and two
 *  rounds of each heard: the decoder's buffers, the send buffer, the
 *  entries of the addresses heard. Fails over the budget. */
void BM_LineMemory(benchmark::State& state)
{
    const int units = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<SilentUnit>> devices;
    for (int u = 1; u <= units; ++u) {
        devices.push_back(std::make_unique<SilentUnit>());
        standin::state_of(*devices.back()).adr = static_cast<std::uint8_t>(u);
    }
    const std::vector<unsigned char> cap = line_capture(units, 2);
    const auto feed = [&](standin::Line& line) {
        for (std::size_t at = 0; at < cap.size(); at += 4096)
            line.receive(cap.data() + at, std::min<std::size_t>(4096, cap.size() - at));
    };
    std::int64_t heap = 0;
    std::uint64_t again = 0;
    for (auto _ : state) {
        const std::int64_t before = alloc::live_bytes();
        auto line = std::make_unique<standin::Line>();
        for (const auto& d : devices) line->add(*d);
        feed(*line);
        heap = alloc::live_bytes() - before;
        const std::uint64_t allocs = alloc::counts().allocs;
        feed(*line);
        again = alloc::counts().allocs - allocs;
    }
    const std::size_t budget = kLineBudget + kUnitBudget * static_cast<std::size_t>(units);
    state.counters["line_object_bytes"] = static_cast<double>(sizeof(standin::Line));
    state.counters["line_heap_bytes"] = static_cast<double>(heap);
    state.counters["budget_bytes"] = static_cast<double>(budget);
    state.counters["allocs_when_heard_again"] = static_cast<double>(again);
    if (heap > static_cast<std::int64_t>(budget))
        state.SkipWithError("the line takes more than its budget");
}
BENCHMARK(BM_LineMemory)
    ->Name("line/line_memory")
    ->ArgName("units")
    ->Arg(1)
    ->Arg(32)
    ->Arg(256)
    ->Iterations(1);

}  // namespace
