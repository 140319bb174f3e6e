// SPDX-License-Identifier: MIT
// Runs one operation N times, for instruction counts under callgrind:
//   valgrind --tool=callgrind --toggle-collect=count_loop veldrano_count_driver OP N
// counts only count_loop, so instructions per operation are the total over N.
// The operation "empty" measures the loop itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

// Selects one operation by name and repeats it in count_loop, whose unmangled, never inlined
// symbol lets callgrind switch collection on and off around it. main looks the name up in a map of
// lambdas that all work on one static Setup, which holds the devices, the prepared frames and a
// sink for results. Mode, threshold tables and settings are put in place before the loop, so their
// cost stays out of the count. Operations leave state behind in the shared devices, so those that
// need a certain starting state set it on each pass.
extern "C" __attribute__((noinline)) void count_loop(const std::function<void()>& op, long n)
{
    for (long i = 0; i < n; ++i) op();
}

namespace {

// Lends the frame to the device for one process_payload call, with no copy made here; clearing
// rx_frame afterwards keeps the device from holding a pointer to a buffer it does not own.
int feed(PMBusProtocol& dev, const std::vector<unsigned char>& f)
{
    dev.rx_frame = f.data();
    const int r = dev.process_payload();
    dev.rx_frame = nullptr;
    return r;
}

// host is declared before the two devices attached to it, so it is built first and destroyed last.
struct Setup {
    bench::QuietServices host;
    Orvane_Kel_VELDRANO listener;
    VELDRANO driver;
    std::vector<std::vector<unsigned char>> round = bench::decoded_frames(bench::listener_round());
    std::vector<std::vector<unsigned char>> chain;
    std::vector<unsigned char> cmd44 = command(0x44);
    std::vector<unsigned char> ans43 = answer(bench::status_info());
    std::vector<unsigned char> ans44 = answer(bench::alarms_info());
    std::vector<unsigned char> ans47 = answer(bench::params_info());
    std::vector<unsigned char> ans42 = answer(bench::analog_info());
    // The same conversation as round, but still encoded as line bytes, for the decoder to work on.
    std::vector<unsigned char> line = bench::capture(bench::listener_round(), 1);
    yd::FrameDecoder decoder{1};
    unsigned char out[64] = {};
    Json::Value settings;
    // volatile, so the compiler cannot drop the stored results.
    volatile long sink = 0;

    Setup()
    {
        attach(listener, host);
        listener.data_id = 7;
        attach(driver, host);
        driver.data_id = 7;
        // The answers follow the order in which the polling driver asks: analog, status, alarms,
        // parameters. Its analog answer has another layout than the listener's, hence
        // driver_analog_info.
        chain = {answer(bench::driver_analog_info()), answer(bench::status_info()),
                 answer(bench::alarms_info()), answer(bench::params_info())};
        const auto alarms = bench::alarms_info();
        listener.start_round();
        // The + 1 skips the flag byte in front of the alarm bytes. arm_closing_answer marks the
        // alarms part as taken but supplies no bytes, so they are placed in staging here.
        std::memcpy(listener.staging.alarms, alarms.data() + 1, sizeof listener.staging.alarms);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OP N\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    const long n = std::atol(argv[2]);
    // Static storage lets the lambdas below use s without capturing it.
    static Setup s;

    std::map<std::string, std::function<void()>> ops = {
        {"empty", [] {}},
        {"listener_command", [] { s.sink = feed(s.listener, s.cmd44); }},
        {"listener_answer_43",
         [] {
             // An answer frame carries a return code where a command has its code, so the pending
             // query is what tells the answers apart. It is set anew on each pass, whatever the
             // last one left.
             s.listener.pending_query = query::kStatus;
             s.sink = feed(s.listener, s.ans43);
         }},
        {"listener_answer_44",
         [] {
             s.listener.pending_query = query::kAlarms;
             s.sink = feed(s.listener, s.ans44);
         }},
        {"listener_answer_47",
         [] {
             s.listener.pending_query = query::kParams;
             s.sink = feed(s.listener, s.ans47);
         }},
        {"listener_close_42",
         [] {
             bench::arm_closing_answer(s.listener);
             s.sink = feed(s.listener, s.ans42);
         }},
        // Mode 5 with values present: seven signals in each of the four
        // threshold tables, json_values filled as a GenJsonData would.
        {"listener_close_42_values",
         [] {
             // Same steps as listener_close_42; the difference is the tables and json_values,
             // filled further down only when this operation is chosen.
             bench::arm_closing_answer(s.listener);
             s.sink = feed(s.listener, s.ans42);
         }},
        {"init_thresholds", [] { s.sink = s.listener.InitSetting(s.settings); }},
        {"listener_round",
         [] {
             for (const auto& f : s.round) s.sink = feed(s.listener, f);
         }},
        {"poll_chain",
         [] {
             s.driver.RefreshStatus();
             for (const auto& f : s.chain) s.sink = feed(s.driver, f);
         }},
        {"decode_round",
         [] {
             s.decoder.feed(s.line.data(), s.line.size(),
                            [](yd::FrameEvent, const unsigned char*, std::size_t m) {
                                s.sink = static_cast<long>(m);
                            });
         }},
        {"round_clock", [] { s.sink = get_ttime(veldrano::local_now())[6]; }},
        {"console_line", [] { std::cout << "rvSize is " << std::size_t{0} << std::endl; }},
        {"encode_command",
         [] {
             s.sink =
                 static_cast<long>(yd::encode_frame(0x20, 0x01, 0x60, 0x42, nullptr, 0, s.out));
         }},
    };

    // OP may carry the operating mode: listener_round_mode5.
    std::string op = name;
    // For "listener_round_mode5" the suffix is found at 14, so op becomes "listener_round" and
    // atoi reads "5". Without a suffix both devices keep the mode they were built with.
    const auto m = name.rfind("_mode");
    if (m != std::string::npos) {
        op = name.substr(0, m);
        s.listener.b_mode_ = std::atoi(name.c_str() + m + 5);
        s.driver.b_mode_ = s.listener.b_mode_;
    }
    // Compares op, not name, so the mode suffix does not hide the match.
    if (op == "listener_close_42_values") {
        std::vector<std::string> keys;
        for (int i = 0; i < 7; ++i) {
            const std::string key = "value_" + std::to_string(i);
            keys.push_back(key);
            const std::string id = "6011201" + std::to_string(10000 + i);
            s.listener.up_thresholds[key] = {id + "001", 30, 28, false, 2};
            s.listener.up2_thresholds[key] = {id + "002", 35, 33, false, 1};
            s.listener.low_thresholds[key] = {id + "003", 15, 17, false, 3};
            s.listener.low2_thresholds[key] = {id + "004", 10, 12, false, 2};
        }
        // The values run from 27.0 to 30.0 in steps of 0.5. Only value_6 reaches the upper limit
        // of 30, and it stays active on later passes because it does not fall to the recovery
        // limit of 28; the other three tables raise nothing.
        s.listener.json_values = bench::values_for(keys, 27.0f);
    }
    if (op == "init_thresholds") {
        // Mode 5 settings with 1,000 thresholdSetting entries of four limits.
        s.settings["appSetting"]["b_mode"] = 5;
        Json::Value& t = s.settings["thresholdSetting"];
        // Entry keys start at 1 while signal names start at 0: entry "1" describes value_0 and
        // entry "1000" value_999.
        for (int i = 0; i < 1000; ++i) {
            Json::Value& e = t[std::to_string(i + 1)];
            e["ID"] = "6011201" + std::to_string(10000 + i);
            e["SignalName"] = "value_" + std::to_string(i);
            for (const char* l : {"Up", "Up2", "Low", "Low2"}) {
                e[std::string(l) + "Value"] = 30;
                e[std::string(l) + "ReconverValue"] = 28;
                e[std::string(l) + "AlarmLevel"] = 2;
            }
        }
    }
    const auto it = ops.find(op);
    // An n of 0 is accepted and leaves just the untimed pass.
    if (it == ops.end() || n < 0) {
        std::fprintf(stderr, "unknown operation %s\n", name.c_str());
        return 2;
    }

    // Flushed first, so that text already buffered still goes to the real stdout.
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    // From here on console output, such as that of console_line, goes to /dev/null, so a terminal
    // or pipe has no part in the result.
    if (null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    ::close(null_fd);

    // One untimed pass first: first-use costs (the time zone, stream buffers)
    // are not the operation's.
    it->second();
    count_loop(it->second, n);
    return 0;
}
