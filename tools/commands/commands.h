// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/outputs/history_select.h"
#include "tools/outputs/plot.h"
#include "tools/session.h"
#include "tools/site.h"
#include "tools/transports/transport.h"

namespace CLI {
class App;
}

namespace tool {

class ConsoleDrain;
class EventOutput;

/** A subcommand as main runs it once the command line is parsed. */
struct Command {
    CLI::App* sub = nullptr;
    bool takes_format = true;  // --format chooses JSON or text for standard output
    std::function<int(EventOutput& out, ConsoleDrain& console)> run;
};

/** Each declares its subcommand on app, with its options and its run; the
 *  device subcommands put the options they share into common. */
Command add_replay(CLI::App& app, CommonOptions& common);
Command add_simulate(CLI::App& app, CommonOptions& common);
Command add_listen(CLI::App& app, CommonOptions& common);
Command add_poll(CLI::App& app, CommonOptions& common);
Command add_history(CLI::App& app);
Command add_check(CLI::App& app);

struct SimulateOptions {
    std::uint32_t seed = 1;
    std::string scenario;  // empty: the built-in one
    std::string capture;   // empty: none; else every byte on the line
    int interval_ms = 0;   // pause between poll cycles
    bool driver = false;   // the polling driver is the master, not the simulated one
    int units = 1;         // simulated units at ADR 1..units on the line
    std::string values;    // a file of value names for every unit; empty: none
    // --driver: the pause after an answer before the next request, and the
    // answer time-out (0: from the wire).
    int pause_ms = 20;
    int answer_timeout_ms = 0;
};

struct PollOptions {
    std::string port;
    std::string site;      // a site file: every line of it instead of port
    std::string set_time;  // empty, "now" or YYYY-MM-DDTHH:MM:SS
    bool set_param = false;
    int param = 0;
    std::string power;  // empty, "on" or "off"
    int period_ms = 1000;
    int answer_timeout_ms = 0;  // 0: from the wire
    int pause_ms = -1;          // after an answer; -1: 200 ms at 9600 baud, scaled
    int timeout_s = 10;
};

/** Replays capture to one unit, or every capture of site_file's lines to
 *  their units. */
int run_replay(const CommonOptions& opt, const std::string& capture, const std::string& site_file,
               EventOutput& out);
int run_simulate(const CommonOptions& opt, const SimulateOptions& sim, EventOutput& out);
/** Listens to port, or serves every line of site_file, each in its role. */
int run_listen(const CommonOptions& opt, const std::string& port, const std::string& site_file,
               EventOutput& out);
/** Polls poll.port, or serves every line of poll.site, each in its role;
 *  the control requests go to the units of the polled lines. */
int run_poll(const CommonOptions& opt, const PollOptions& poll, EventOutput& out);

/** A serial line of a site; BadInput when it cannot be opened. */
std::unique_ptr<Transport> open_port(const LineSpec& line);

struct HistoryOptions {
    std::string db;
    bool csv = false;
    HistorySelection select;
    PlotOptions plot;  // plot.file empty: rows on standard output
};

int run_history(const HistoryOptions& opt, EventOutput& out);

}  // namespace tool
