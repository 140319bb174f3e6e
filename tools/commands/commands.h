// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

#include "tools/outputs/history_select.h"
#include "tools/outputs/plot.h"
#include "tools/session.h"

namespace tool {

class EventOutput;

struct SimulateOptions {
    std::uint32_t seed = 1;
    std::string scenario;  // empty: the built-in one
    std::string capture;   // empty: none; else every byte on the line
    int interval_ms = 0;   // pause between poll cycles
    bool driver = false;   // the polling driver is the master, not the simulated one
};

struct PollOptions {
    std::string port;
    std::string set_time;  // empty, "now" or YYYY-MM-DDTHH:MM:SS
    bool set_param = false;
    int param = 0;
    std::string power;  // empty, "on" or "off"
    int period_ms = 1000;
    int answer_timeout_ms = 500;
    int timeout_s = 10;
};

int run_replay(const CommonOptions& opt, const std::string& capture, EventOutput& out);
int run_simulate(const CommonOptions& opt, const SimulateOptions& sim, EventOutput& out);
int run_listen(const CommonOptions& opt, const std::string& port, EventOutput& out);
int run_poll(const CommonOptions& opt, const PollOptions& poll, EventOutput& out);
struct HistoryOptions {
    std::string db;
    bool csv = false;
    HistorySelection select;
    PlotOptions plot;  // plot.file empty: rows on standard output
};

int run_history(const HistoryOptions& opt, EventOutput& out);

}  // namespace tool
