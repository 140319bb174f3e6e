// SPDX-License-Identifier: MIT
// The polling driver's chain, InitSetting, DeviceIoControl, the value
// evaluation with values present, and the memory a device holds.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "alloc_counter.h"
#include "fixtures.h"
#include "host/standin/device_state.h"
#include "host/standin/line.h"
#include "meter.h"
#include "workdir.h"

namespace {

using bench::AllocMeter;

Json::Value app_settings(int mode)
{
    Json::Value s(Json::objectValue);
    s["appSetting"]["b_mode"] = mode;
    s["appSetting"]["has_df"] = 0;
    s["protocol"]["ver"] = "0x20";
    s["protocol"]["adr"] = 1;
    return s;
}

/** Mode 5 settings with n thresholdSetting entries, each with all four limits. */
Json::Value threshold_settings(int n)
{
    Json::Value s = app_settings(5);
    Json::Value& t = s["thresholdSetting"];
    for (int i = 0; i < n; ++i) {
        Json::Value e(Json::objectValue);
        e["ID"] = "6011201" + std::to_string(10000 + i);
        e["SignalName"] = "value_" + std::to_string(i);
        e["UpValue"] = 30;
        e["UpReconverValue"] = 28;
        e["UpAlarmLevel"] = 2;
        e["Up2Value"] = 35;
        e["Up2ReconverValue"] = 33;
        e["Up2AlarmLevel"] = 1;
        e["LowValue"] = "15";
        e["LowReconverValue"] = "17";
        e["LowAlarmLevel"] = "3";
        e["Low2Value"] = 10;
        e["Low2ReconverValue"] = 12;
        e["Low2AlarmLevel"] = 2;
        t[std::to_string(i + 1)] = e;
    }
    return s;
}

/** The polling driver's whole chain: RefreshStatus, then the four answers. */
void BM_PollChain(benchmark::State& state)
{
    bench::QuietServices host;
    VELDRANO dev;
    attach(dev, host);
    dev.data_id = 7;
    const std::vector<bench::WireFrame> chain = {
        {0x60, 0x42, {}}, {0x60, 0x00, bench::driver_analog_info()},
        {0x60, 0x43, {}}, {0x60, 0x00, bench::status_info()},
        {0x60, 0x44, {}}, {0x60, 0x00, bench::alarms_info()},
        {0x60, 0x47, {}}, {0x60, 0x00, bench::params_info()}};
    std::vector<std::vector<unsigned char>> answers;
    for (std::size_t i = 1; i < chain.size(); i += 2)
        answers.push_back(decoded(chain[i].cid1, chain[i].cid2, chain[i].info));
    const AllocMeter meter;
    for (auto _ : state) {
        dev.RefreshStatus();
        for (const auto& a : answers) benchmark::DoNotOptimize(deliver(dev, a));
    }
    meter.report(state);
    state.counters["wire_bytes"] = static_cast<double>(bench::wire_bytes(chain));
    bench::line_budget(state, bench::wire_seconds(chain));
}
BENCHMARK(BM_PollChain)->Name("driver/poll_chain");

/** InitSetting in mode 1 reading a settings file of 1,000 [AI] signals. */
void BM_InitSettingIni(benchmark::State& state)
{
    const bench::TempWorkDir wd;
    bench::TempWorkDir::write("ini/7.ini", bench::ini_text(static_cast<int>(state.range(0))));
    bench::QuietServices host;
    Orvane_Kel_VELDRANO dev;
    attach(dev, host);
    dev.data_id = 7;
    const Json::Value settings = app_settings(1);
    const AllocMeter meter;
    for (auto _ : state) benchmark::DoNotOptimize(dev.InitSetting(settings));
    meter.report(state);
    state.counters["signals"] = static_cast<double>(dev.ai_signals.size());
}
BENCHMARK(BM_InitSettingIni)
    ->Name("settings/init_mode1_ini")
    ->ArgName("signals")
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

/** InitSetting in mode 5 with 1,000 thresholdSetting entries. */
void BM_InitSettingThresholds(benchmark::State& state)
{
    bench::QuietServices host;
    Orvane_Kel_VELDRANO dev;
    attach(dev, host);
    dev.data_id = 7;
    const Json::Value settings = threshold_settings(static_cast<int>(state.range(0)));
    const AllocMeter meter;
    for (auto _ : state) benchmark::DoNotOptimize(dev.InitSetting(settings));
    meter.report(state);
    state.counters["entries"] = static_cast<double>(dev.up_thresholds.size());
}
BENCHMARK(BM_InitSettingThresholds)
    ->Name("settings/init_mode5_thresholds")
    ->ArgName("entries")
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

void ioctl_bench(benchmark::State& state, int code, int mode, const std::string& in)
{
    bench::QuietServices host;
    Orvane_Kel_VELDRANO dev;
    attach(dev, host);
    dev.b_mode_ = mode;
    std::int32_t out = 0;
    int written = 0;
    const AllocMeter meter;
    for (auto _ : state)
        benchmark::DoNotOptimize(dev.DeviceIoControl(code, in.data(), static_cast<int>(in.size()),
                                                     &out, sizeof out, written));
    meter.report(state);
}

void BM_Ioctl310(benchmark::State& state)
{
    ioctl_bench(state, 310, 1, R"({"signal_id":"6016A2101001","SetValue":"245"})");
}
void BM_Ioctl320(benchmark::State& state)
{
    ioctl_bench(state, 320, 1, "601500201001");
}
void BM_Ioctl320Json(benchmark::State& state)
{
    ioctl_bench(state, 320, 2, R"({"signal_id":"140800280010"})");
}
BENCHMARK(BM_Ioctl310)->Name("control/ioctl_310");
BENCHMARK(BM_Ioctl320)->Name("control/ioctl_320_mode1");
BENCHMARK(BM_Ioctl320Json)->Name("control/ioctl_320_mode2");

/** The closing answer with values present, as a GenJsonData override would
 *  provide them (no class of the plug-in has one): mode 1 walks ai_signals
 *  through the host's CheckThreshold and the analog report test; mode 5
 *  checks the four threshold tables. Seven signals, as the example file. */
void BM_ListenerCloseWithValues(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const bench::TempWorkDir wd;
    bench::TempWorkDir::write("ini/7.ini", bench::ini_text(7));
    bench::QuietServices host;
    Orvane_Kel_VELDRANO dev;
    attach(dev, host);
    dev.data_id = 7;
    dev.InitSetting(mode == 5 ? threshold_settings(7) : app_settings(1));
    std::vector<std::string> keys;
    for (int i = 0; i < 7; ++i) keys.push_back("value_" + std::to_string(i));
    // 27.0 .. 30.0: some above the upper limit 30 and its recovery 28.
    dev.json_values = bench::values_for(keys, 27.0f);
    const auto ans = answer(bench::analog_info());
    const AllocMeter meter;
    for (auto _ : state) {
        bench::arm_closing_answer(dev);
        dev.rx_frame = ans.data();
        benchmark::DoNotOptimize(dev.process_payload());
        dev.rx_frame = nullptr;
    }
    meter.report(state);
}
BENCHMARK(BM_ListenerCloseWithValues)
    ->Name("listener/close_42_with_values")
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(5);

/** What one listener holds after InitSetting: the object and its heap,
 *  over 10,000 devices in one process. Arg 1: mode 1 with a settings file
 *  of seven signals; arg 0: mode 1, no settings file. */
void BM_DeviceMemory(benchmark::State& state)
{
    constexpr int kDevices = 10000;
    const bench::TempWorkDir wd;
    if (state.range(0) == 1)
        bench::TempWorkDir::write("ini/orvane_kel_veldrano.ini", bench::ini_text(7));
    bench::QuietServices host;
    const Json::Value settings = app_settings(1);
    double per_device = 0;
    double allocs = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Orvane_Kel_VELDRANO>> devices;
        devices.reserve(kDevices);
        const std::size_t heap0 = alloc::heap_in_use();
        const alloc::Counts c0 = alloc::counts();
        for (int i = 0; i < kDevices; ++i) {
            devices.push_back(std::make_unique<Orvane_Kel_VELDRANO>());
            Orvane_Kel_VELDRANO& d = *devices.back();
            attach(d, host);
            d.data_id = 1000 + i;
            d.InitSetting(settings);
        }
        const std::size_t heap1 = alloc::heap_in_use();
        per_device = static_cast<double>(heap1 - heap0) / kDevices;
        allocs = static_cast<double>(alloc::counts().allocs - c0.allocs) / kDevices;
        state.PauseTiming();
        devices.clear();
        state.ResumeTiming();
    }
    state.counters["bytes_per_device"] = per_device;
    state.counters["object_bytes"] = static_cast<double>(sizeof(Orvane_Kel_VELDRANO));
    state.counters["heap_beyond_object"] = per_device - sizeof(Orvane_Kel_VELDRANO);
    state.counters["allocs_per_device"] = allocs;
    // Of the object: the host classes' declared members.
    state.counters["host_protocol_bytes"] = static_cast<double>(sizeof(PMBusProtocol));
    // Beside it, in the host: what the stand-in keeps per device (in the
    // heap figure above), and per line, once for all the devices on it.
    state.counters["host_state_bytes"] = static_cast<double>(sizeof(standin::DeviceState));
    state.counters["line_bytes"] = static_cast<double>(sizeof(standin::Line));
}
BENCHMARK(BM_DeviceMemory)
    ->Name("memory/listener_device")
    ->ArgName("ini")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
