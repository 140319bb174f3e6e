// SPDX-License-Identifier: MIT
// The passive listener on heard frames: each kind of frame alone, the
// closing answer that runs RoundDone, and a whole round of eight frames.
#include <cstring>
#include <iostream>

#include <benchmark/benchmark.h>

#include "fixtures.h"
#include "meter.h"

namespace {

using bench::AllocMeter;

struct Listener {
    explicit Listener(DeviceServices& host, int mode = 1)
    {
        attach(dev, host);
        dev.data_id = 7;
        dev.b_mode_ = mode;
    }
    int feed(const std::vector<unsigned char>& f)
    {
        dev.rx_frame = f.data();
        const int r = dev.process_payload();
        dev.rx_frame = nullptr;
        return r;
    }
    Orvane_Kel_VELDRANO dev;
};

void BM_ListenerCommand(benchmark::State& state)
{
    bench::QuietServices host;
    Listener l(host);
    const auto cmd = command(0x44);
    l.dev.start_round();
    const AllocMeter meter;
    for (auto _ : state) benchmark::DoNotOptimize(l.feed(cmd));
    meter.report(state);
}
BENCHMARK(BM_ListenerCommand)->Name("listener/command");

void answer_bench(benchmark::State& state, query::Query query,
                  const std::vector<unsigned char>& info)
{
    bench::QuietServices host;
    Listener l(host);
    const auto ans = answer(info);
    l.dev.start_round();
    const AllocMeter meter;
    for (auto _ : state) {
        l.dev.pending_query = query;
        benchmark::DoNotOptimize(l.feed(ans));
    }
    meter.report(state);
}

void BM_ListenerAnswer43(benchmark::State& state)
{
    answer_bench(state, query::kStatus, bench::status_info());
}
void BM_ListenerAnswer44(benchmark::State& state)
{
    answer_bench(state, query::kAlarms, bench::alarms_info());
}
void BM_ListenerAnswer47(benchmark::State& state)
{
    answer_bench(state, query::kParams, bench::params_info());
}
BENCHMARK(BM_ListenerAnswer43)->Name("listener/answer_43");
BENCHMARK(BM_ListenerAnswer44)->Name("listener/answer_44");
BENCHMARK(BM_ListenerAnswer47)->Name("listener/answer_47");

/** An answer that the listener ignores: no round open. */
void BM_ListenerIdleAnswer(benchmark::State& state)
{
    bench::QuietServices host;
    Listener l(host);
    const auto ans = answer(bench::alarms_info());
    const AllocMeter meter;
    for (auto _ : state) benchmark::DoNotOptimize(l.feed(ans));
    meter.report(state);
}
BENCHMARK(BM_ListenerIdleAnswer)->Name("listener/answer_idle");

template <class Services>
void closing_bench(benchmark::State& state)
{
    Services host;
    Listener l(host, static_cast<int>(state.range(0)));
    const auto ans = answer(bench::analog_info());
    // The record's alarm bytes, as the round's 0x44 answer left them.
    const auto alarms = bench::alarms_info();
    std::memcpy(l.dev.staging.alarms, alarms.data() + 1, sizeof l.dev.staging.alarms);
    const AllocMeter meter;
    for (auto _ : state) {
        bench::arm_closing_answer(l.dev);
        benchmark::DoNotOptimize(l.feed(ans));
    }
    meter.report(state);
}

/** The closing 0x42 answer: staging to record and RoundDone, real clock. */
void BM_ListenerClose(benchmark::State& state)
{
    closing_bench<bench::QuietServices>(state);
}
/** The same on a clock that stands still. */
void BM_ListenerCloseFixedClock(benchmark::State& state)
{
    closing_bench<bench::FixedClockServices>(state);
}
BENCHMARK(BM_ListenerClose)->Name("listener/close_42")->ArgName("mode")->Arg(1)->Arg(2)->Arg(5);
BENCHMARK(BM_ListenerCloseFixedClock)
    ->Name("listener/close_42_fixed_clock")
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(2)
    ->Arg(5);

template <class Services>
void round_bench(benchmark::State& state)
{
    Services host;
    Listener l(host, static_cast<int>(state.range(0)));
    const auto round = bench::listener_round();
    const auto frames = bench::decoded_frames(round);
    int done = 0;
    const AllocMeter meter;
    for (auto _ : state)
        for (const auto& f : frames) done += l.feed(f) == 0;
    meter.report(state);
    state.counters["rounds"] =
        benchmark::Counter(static_cast<double>(done), benchmark::Counter::kAvgIterations);
    state.counters["wire_bytes"] = static_cast<double>(bench::wire_bytes(round));
    bench::line_budget(state, bench::wire_seconds(round));
}

/** A whole round, four commands and four answers, real clock. */
void BM_ListenerRound(benchmark::State& state)
{
    round_bench<bench::QuietServices>(state);
}
void BM_ListenerRoundFixedClock(benchmark::State& state)
{
    round_bench<bench::FixedClockServices>(state);
}
BENCHMARK(BM_ListenerRound)->Name("listener/round")->ArgName("mode")->Arg(1)->Arg(2)->Arg(5);
BENCHMARK(BM_ListenerRoundFixedClock)
    ->Name("listener/round_fixed_clock")
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(2)
    ->Arg(5);

/** std::cout into a buffer that drops everything: its lines cost their
 *  formatting but no write(2). */
class DroppedConsole {
public:
    DroppedConsole() : old_(std::cout.rdbuf(&drop_)) {}
    ~DroppedConsole() { std::cout.rdbuf(old_); }
    DroppedConsole(const DroppedConsole&) = delete;
    DroppedConsole& operator=(const DroppedConsole&) = delete;

private:
    struct Drop : std::streambuf {
        int overflow(int c) override { return c; }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    Drop drop_;
    std::streambuf* old_;
};

/** The round on a still clock with its console line dropped: what is left is
 *  the plug-in's work and the do-nothing host calls. */
void BM_ListenerRoundInProcess(benchmark::State& state)
{
    const DroppedConsole console;
    round_bench<bench::FixedClockServices>(state);
}
BENCHMARK(BM_ListenerRoundInProcess)
    ->Name("listener/round_no_clock_no_write")
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(2)
    ->Arg(5);

/** The clock read of a round on its own: local time and its 7-byte stamp. */
void BM_RoundClock(benchmark::State& state)
{
    bench::QuietServices host;
    const AllocMeter meter;
    for (auto _ : state) benchmark::DoNotOptimize(get_ttime(veldrano::local_now()));
    meter.report(state);
}
BENCHMARK(BM_RoundClock)->Name("host/round_clock");

}  // namespace

namespace {

/** The console line of every round on its own: formatted and flushed by
 *  std::endl, one write(2) (standard output is /dev/null here). */
void BM_ConsoleLine(benchmark::State& state)
{
    const std::size_t n = 0;
    const AllocMeter meter;
    for (auto _ : state) std::cout << "rvSize is " << n << std::endl;
    meter.report(state);
}
/** The same line ended with '\n' and left in the stream's buffer. */
void BM_ConsoleLineUnflushed(benchmark::State& state)
{
    std::ios::sync_with_stdio(true);
    const std::size_t n = 0;
    const AllocMeter meter;
    for (auto _ : state) std::cout << "rvSize is " << n << '\n';
    meter.report(state);
    std::cout.flush();
}
BENCHMARK(BM_ConsoleLine)->Name("host/console_line_flushed");
BENCHMARK(BM_ConsoleLineUnflushed)->Name("host/console_line_unflushed");

}  // namespace
