// SPDX-License-Identifier: MIT
// The stages of `veldrano-host replay` on one long capture: reading and
// decoding it, the plug-in's rounds, a record's JSON event and its write, a
// record's history row, and the whole session in-process. The capture is
// the bundled site capture over and over (bench/make_capture.sh), or the
// file VELDRANO_BENCH_CAPTURE names.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "device/listener.h"
#include "device/record.h"
#include "fixtures.h"
#include "host/standin/device_state.h"
#include "host/standin/history_retention.h"
#include "host/standin/history_store.h"
#include "host/standin/line.h"
#include "meter.h"
#include "tools/json_events.h"
#include "tools/site_session.h"
#include "tools/transports/memory_line.h"
#include "workdir.h"

namespace {

using bench::AllocMeter;

constexpr std::size_t kReadSize = 64 * 1024;

std::vector<unsigned char> read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/** The capture every stage runs on: 16 MiB unless a file is named. */
const std::vector<unsigned char>& capture()
{
    static const std::vector<unsigned char> cap = [] {
        if (const char* path = std::getenv("VELDRANO_BENCH_CAPTURE")) return read_all(path);
        const std::vector<unsigned char> one =
            read_all(VELDRANO_SOURCE_DIR "/examples/captures/site.cap");
        std::vector<unsigned char> v;
        if (one.empty()) return v;
        while (v.size() + one.size() <= (16u << 20)) v.insert(v.end(), one.begin(), one.end());
        return v;
    }();
    return cap;
}

/** The records a listener makes of the capture, in the order made. */
class Collect : public bench::QuietServices {
public:
    void send_sp(SMDVDevice&, int, const unsigned char* data, unsigned int len, bool) override
    {
        records.emplace_back(data, data + len);
    }
    std::vector<std::vector<unsigned char>> records;
};

const std::vector<std::vector<unsigned char>>& records()
{
    static const std::vector<std::vector<unsigned char>> recs = [] {
        Collect host;
        Orvane_Kel_VELDRANO dev;
        attach(dev, host);
        dev.data_id = 1;
        dev.InitSetting(Json::Value(Json::objectValue));
        std::vector<unsigned char> cap = capture();
        dev.process(cap.data(), static_cast<unsigned int>(cap.size()));
        standin::line_of(dev).end_of_input();
        return host.records;
    }();
    return recs;
}

void per_capture(benchmark::State& state)
{
    const double recs = static_cast<double>(records().size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(capture().size()));
    state.counters["records"] = recs;
    state.counters["per_record"] = benchmark::Counter(
        recs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void per_record(benchmark::State& state)
{
    // Bytes of the line per record, so that MB/s compares with the capture's.
    const double line_per_record =
        static_cast<double>(capture().size()) / static_cast<double>(records().size());
    state.SetBytesProcessed(
        static_cast<std::int64_t>(static_cast<double>(state.iterations()) * line_per_record));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

/** The capture read from a file in 64 KiB reads and decoded. */
void BM_ReadDecode(benchmark::State& state)
{
    bench::TempWorkDir dir;
    {
        const auto& cap = capture();
        std::ofstream("line.cap", std::ios::binary)
            .write(reinterpret_cast<const char*>(cap.data()),
                   static_cast<std::streamsize>(cap.size()));
    }
    std::vector<unsigned char> buf(kReadSize);
    std::size_t frames = 0;
    const auto on_frame = [&](yd::FrameEvent ev, const unsigned char*, std::size_t) {
        frames += ev == yd::FrameEvent::kGood;
    };
    for (auto _ : state) {
        const int fd = ::open("line.cap", O_RDONLY | O_CLOEXEC);
        yd::FrameDecoder dec(1);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            dec.feed(buf.data(), static_cast<std::size_t>(n), on_frame);
        ::close(fd);
    }
    benchmark::DoNotOptimize(frames);
    per_capture(state);
}
BENCHMARK(BM_ReadDecode)->Name("replay/read_decode")->Unit(benchmark::kMillisecond);

/** The capture through the listener with host services that do nothing:
 *  decoding and the plug-in's rounds, console lines to /dev/null. */
void BM_Listener(benchmark::State& state)
{
    bench::TempWorkDir dir;
    std::vector<unsigned char> cap = capture();
    for (auto _ : state) {
        bench::QuietServices host;
        Orvane_Kel_VELDRANO dev;
        attach(dev, host);
        dev.data_id = 1;
        dev.InitSetting(Json::Value(Json::objectValue));
        for (std::size_t at = 0; at < cap.size(); at += kReadSize)
            dev.process(cap.data() + at,
                        static_cast<unsigned int>(std::min(kReadSize, cap.size() - at)));
        standin::line_of(dev).end_of_input();
    }
    per_capture(state);
}
BENCHMARK(BM_Listener)->Name("replay/decode_and_rounds")->Unit(benchmark::kMillisecond);

/** A record's JSON event made and written to /dev/null. */
void BM_RecordEvent(benchmark::State& state)
{
    const auto& recs = records();
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        tool::EventOutput out(fd);
        std::size_t i = 0;
        const AllocMeter meter;
        for (auto _ : state) {
            const auto& r = recs[i++ % recs.size()];
            out.write(tool::record_event(5145, 1, r.data(), r.size()));
        }
        meter.report(state);
    }
    ::close(fd);
    per_record(state);
}
BENCHMARK(BM_RecordEvent)->Name("replay/record_event");

/** The same by the reused writers: jsoncpp's StreamWriter into the output's
 *  block (range 0), the tool's RecordWriter into a reused buffer (range 1;
 *  the name is from when it was RapidJSON's writer). */
void BM_RecordEventReused(benchmark::State& state)
{
    const auto& recs = records();
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        tool::EventOutput out(fd);
        tool::RecordWriter w;
        std::string text;
        std::size_t i = 0;
        const AllocMeter meter;
        for (auto _ : state) {
            const auto& r = recs[i++ % recs.size()];
            if (state.range(0) == 0) {
                out.write(tool::record_event(5145, 1, r.data(), r.size()));
            } else {
                w.append(text, 5145, 1, "capture", r.data(), r.size());
                if (text.size() >= tool::EventOutput::kBlock) {
                    out.write_lines(text.data(), text.size());
                    text.clear();
                }
            }
        }
        meter.report(state);
    }
    ::close(fd);
    per_record(state);
}
BENCHMARK(BM_RecordEventReused)
    ->Name("replay/record_event_reused")
    ->ArgName("rapidjson")
    ->Arg(0)
    ->Arg(1);

/** A record's history row stored. */
void BM_HistoryRow(benchmark::State& state)
{
    bench::TempWorkDir dir;
    const auto& recs = records();
    HistoryStore store("h.db");
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& r = recs[i++ % recs.size()];
        store.append(1, 5145, "2026-12-18T10:30:05", r.data(), r.size());
    }
    per_record(state);
}
BENCHMARK(BM_HistoryRow)->Name("replay/history_row");

namespace {
// Rows staged and committed 1,000 at a time into h.db.
void stage_batched(benchmark::State& state)
{
    const auto& recs = records();
    HistoryStore store("h.db");
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& r = recs[i++ % recs.size()];
        store.stage(1, 5145, "2026-12-18T10:30:05", r.data(), r.size());
        if (store.staged() >= 1000) store.commit();
    }
    store.commit();
    per_record(state);
}
}  // namespace

/** Rows staged and committed 1,000 at a time. */
void BM_HistoryRowBatched(benchmark::State& state)
{
    bench::TempWorkDir dir;
    stage_batched(state);
}
BENCHMARK(BM_HistoryRowBatched)->Name("replay/history_row_batched");

/** The same on a database made before the stores set incremental
 *  auto-vacuum (WAL mode set first, which fixes the header without it). */
void BM_HistoryRowBatchedNoVacuum(benchmark::State& state)
{
    bench::TempWorkDir dir;
    sqlite3* h = nullptr;
    sqlite3_open("h.db", &h);
    sqlite3_exec(h, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    stage_batched(state);
}
BENCHMARK(BM_HistoryRowBatchedNoVacuum)->Name("replay/history_row_batched_no_vacuum");

namespace {
void fill_history(HistoryStore& store, std::size_t n, const std::string& time)
{
    const auto& recs = records();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = recs[i % recs.size()];
        store.stage(1, 5145, time, r.data(), r.size());
        if (store.staged() >= 1000) store.commit();
    }
    store.commit();
}
}  // namespace

/** A pruner's pass under a size bound that removes one batch, 1,000 rows of
 *  a history of 20,000, with the incremental vacuum and the checkpoint;
 *  the 1,000 rows stored again outside the timing. Per pass. */
void BM_HistoryPruneBatch(benchmark::State& state)
{
    bench::TempWorkDir dir;
    HistoryStore store("h.db");
    fill_history(store, 20000, "2026-12-18T10:30:05");
    HistoryPruner probe("h.db", {});
    const std::uint64_t full = probe.prune(std::chrono::system_clock::now()).bytes;
    HistoryPruner pruner("h.db", {0, full - full / 40});
    pruner.prune(std::chrono::system_clock::now());
    std::uint64_t pruned = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill_history(store, 1000, "2026-12-18T10:30:05");
        state.ResumeTiming();
        pruned += pruner.prune(std::chrono::system_clock::now()).pruned;
    }
    state.counters["rows_per_pass"] =
        benchmark::Counter(double(pruned) / double(std::max<std::int64_t>(1, state.iterations())));
}
BENCHMARK(BM_HistoryPruneBatch)->Name("replay/history_prune_batch")->Unit(benchmark::kMillisecond);

/** The minute's pass of --keep-days when no row is old enough: the scan of
 *  the rows' times, and the checkpoint. Per pass, over rows:N rows. */
void BM_HistoryPruneIdle(benchmark::State& state)
{
    bench::TempWorkDir dir;
    HistoryStore store("h.db");
    fill_history(store, static_cast<std::size_t>(state.range(0)), "2026-12-18T10:30:05");
    HistoryPruner pruner("h.db", {30, 0});
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(pruner.prune(now));
}
BENCHMARK(BM_HistoryPruneIdle)
    ->Name("replay/history_prune_idle")
    ->ArgName("rows")
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);

/** The tool's replay in-process: the plug-in loaded, the site services, the
 *  events to /dev/null, with a history (db:1) or without. */
void BM_Session(benchmark::State& state)
{
    bench::TempWorkDir dir;
    std::vector<unsigned char> cap = capture();
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink("h.db");
        ::unlink("h.db-wal");
        ::unlink("h.db-shm");
        tool::CommonOptions opt;
        opt.db = "h.db";
        opt.no_db = state.range(0) == 0;
        tool::EventOutput out(fd);
        state.ResumeTiming();
        const tool::SiteSpec site =
            tool::single_unit_site(opt, tool::LineRole::kListen, "capture", 9600);
        tool::SiteSession session(site, opt, out, [](const tool::LineSpec&) {
            return std::make_unique<tool::MemoryLine>();
        });
        standin::Line& line = session.first_line();
        for (std::size_t at = 0; at < cap.size(); at += kReadSize)
            line.receive(cap.data() + at, std::min(kReadSize, cap.size() - at));
        line.end_of_input();
        session.finish();
    }
    ::close(fd);
    per_capture(state);
}
BENCHMARK(BM_Session)
    ->Name("replay/session")
    ->ArgName("db")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
