// SPDX-License-Identifier: MIT
// A simulated site: a master and its units speak on one pseudo-terminal
// pair. Listening (the default), the simulated master polls the units and
// whatever either puts on the line is copied to a second pair, whose far
// end the site's line reads through its serial port, as a tap on an RS-485
// bus. With --driver, the polling driver is the master of the first pair.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>

#include "tools/commands/commands.h"
#include "tools/commands/common_options.h"
#include "tools/errors.h"
#include "tools/interrupt.h"
#include "tools/sim_master.h"
#include "tools/sim_unit.h"
#include "tools/site_session.h"
#include "tools/transports/pty_pair.h"
#include "tools/transports/tty.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

bool has_df_of(const Json::Value& settings)
{
    const Json::Value& app = settings["appSetting"];
    if (!app.isObject() || app["has_df"].isNull() || app["has_df"].isArray() ||
        app["has_df"].isObject())
        return false;
    return std::atoi(app["has_df"].asString().c_str()) != 0;
}

int ms_until(Clock::time_point now, Clock::time_point t)
{
    if (t <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 100));
}

// The simulated master and its units on the line pair, every byte copied
// to the tap and the capture. It runs on the site's thread, one exchange
// at a time, so the listener has taken every byte before the next is sent
// and a run ends with the last record the capture holds.
class SimulatedLine {
public:
    SimulatedLine(SimMaster& master, std::vector<SimUnit>& units, PtyPair& line, PtyPair& tap,
                  std::ofstream& capture, int interval_ms)
        : master_(master),
          units_(units),
          units_side_(line.slave_path(), 9600),
          master_side_(line.master(), "the simulated master's line"),
          tap_(tap.master(), "the tap"),
          capture_(capture),
          interval_ms_(interval_ms)
    {
    }

    void step(int max_wait_ms)
    {
        auto now = Clock::now();
        if (!master_.awaiting() && now >= next_send_) {
            const SimMaster::Step step = master_.next(now);
            master_side_.write_all(step.bytes.data(), step.bytes.size());
            on_line(step.bytes.data(), step.bytes.size());
            if (step.ends_cycle && interval_ms_ > 0)
                next_send_ = now + std::chrono::milliseconds(interval_ms_);
        }
        now = Clock::now();
        const int wait =
            master_.awaiting() ? ms_until(now, master_.deadline()) : ms_until(now, next_send_);
        pump({&units_side_, &master_side_}, std::min(wait, max_wait_ms),
             [&](std::size_t from, const unsigned char* data, std::size_t n) {
                 if (from == 0) {  // a request, heard by the units
                     for (SimUnit& unit : units_)
                         unit.feed(data, n, [&](const std::vector<unsigned char>& a) {
                             units_side_.write_all(a.data(), a.size());
                         });
                 } else {  // an answer, heard by the master and the tap
                     on_line(data, n);
                     master_.feed(data, n);
                 }
             });
        master_.check_timeout(Clock::now());
    }

private:
    void on_line(const unsigned char* data, std::size_t n)
    {
        if (capture_.is_open())
            capture_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
        tap_.write_all(data, n);
    }

    SimMaster& master_;
    std::vector<SimUnit>& units_;
    TtyTransport units_side_;
    PtyEnd master_side_;
    PtyEnd tap_;
    std::ofstream& capture_;
    int interval_ms_;
    Clock::time_point next_send_ = Clock::now();
};

// Runs work on a thread of its own until the session is done; an error
// there ends the run too.
struct Beside {
    template <class Work>
    explicit Beside(Work work)
        : thread([this, work]() mutable {
              try {
                  work(stop);
              } catch (...) {
                  if (!stop) error = std::current_exception();
              }
          })
    {
    }
    ~Beside() { end(); }
    void end()
    {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::thread thread;
};

}  // namespace

int run_simulate(const CommonOptions& opt, const SimulateOptions& simopt, EventOutput& out)
{
    UnitScenario scenario =
        simopt.scenario.empty() ? UnitScenario() : UnitScenario::load(simopt.scenario);
    if (simopt.units < 1 || simopt.units > 32) throw BadInput("--units: from 1 to 32");
    if (opt.adr == "any")
        throw BadInput("--adr any: the simulated units have addresses of their own");
    SiteSpec site = single_unit_site(opt, simopt.driver ? LineRole::kPoll : LineRole::kListen,
                                     "simulated line", 0);
    LineSpec& line_spec = site.lines.front();
    const UnitSpec first = line_spec.units.front();
    if (has_df_of(first.settings)) scenario.has_df = true;
    const Json::Value& ver_setting = first.settings["protocol"]["ver"];
    const std::uint8_t ver = ver_setting.isNull() ? 0x20 : byte_number(ver_setting, "protocol.ver");

    // One unit keeps the settings' address; more are at ADR 1..N, data ids
    // counted on from --data-id, each with analog values of its own.
    if (simopt.units > 1) {
        line_spec.units.clear();
        for (int k = 0; k < simopt.units; ++k) {
            UnitSpec u = first;
            u.adr = static_cast<std::uint8_t>(k + 1);
            u.data_id = opt.data_id + k;
            u.settings["protocol"]["adr"] = u.adr;
            line_spec.units.push_back(std::move(u));
        }
    }
    if (!simopt.values.empty()) {
        const ValueNames names = load_value_names(simopt.values);
        for (UnitSpec& u : line_spec.units) u.values = names;
    }
    std::vector<std::uint8_t> adrs;
    std::vector<SimUnit> units;
    for (std::size_t k = 0; k < line_spec.units.size(); ++k) {
        UnitScenario sc = scenario;
        for (int& a : sc.analog) a += 1000 * static_cast<int>(k);
        const std::uint8_t adr = line_spec.units[k].adr;
        adrs.push_back(adr);
        units.emplace_back(std::move(sc),
                           simopt.driver ? AnalogLayout::kPoller : AnalogLayout::kListener, ver,
                           adr, simopt.seed + static_cast<std::uint32_t>(k));
    }

    std::ofstream capture;
    if (!simopt.capture.empty()) {
        capture.open(simopt.capture, std::ios::binary | std::ios::trunc);
        if (!capture) throw BadInput(simopt.capture + ": cannot write the capture");
    }
    PtyPair line;  // master and units
    PtyPair tap;   // listening: the site's copy of the line
    if (simopt.driver) {
        // A pseudo-terminal line needs no pause for the turn of a half-duplex bus.
        line_spec.pause_ms = simopt.pause_ms;
        line_spec.period_ms = simopt.interval_ms;
        line_spec.answer_timeout_ms = simopt.answer_timeout_ms;
    }
    const std::string site_port = simopt.driver ? line.slave_path() : tap.slave_path();
    SiteSession session(site, opt, out, [&](const LineSpec& l) -> std::unique_ptr<Transport> {
        return std::make_unique<TtyTransport>(site_port, l.baud);
    });
    handle_interrupts();

    if (simopt.driver) {
        // The units answer from a thread of their own, as a unit at the far
        // end of a line does.
        Beside units_beside(
            [&](const std::atomic<bool>& stop) { serve_units(line.master(), units, stop); });
        session.run("simulate");
        units_beside.end();
        if (units_beside.error) std::rethrow_exception(units_beside.error);
    } else {
        SimMaster master(scenario, ver, adrs, std::chrono::milliseconds(500));
        SimulatedLine sim(master, units, line, tap, capture, simopt.interval_ms);
        session.run("simulate", [&] { sim.step(20); });
    }
    int status = session.finish();
    if (capture.is_open()) {
        capture.close();
        if (!capture) {
            tell(simopt.capture + ": cannot write the capture", LogLevel::kError);
            status = kExitFailure;
        }
    }
    return exit_status(status);
}

Command add_simulate(CLI::App& app, CommonOptions& common)
{
    auto sim = std::make_shared<SimulateOptions>();
    auto* sub = app.add_subcommand(
        "simulate", "a simulated unit and master on a pseudo-terminal, the listener on the line");
    add_device_options(sub, common, true, kDefaultDb);
    add_http_option(sub, common);
    sub->add_option("--seed", sim->seed, "seed of the unit's moving values")->capture_default_str();
    sub->add_option("--scenario", sim->scenario, "the unit's behaviour, a JSON file");
    auto* capture =
        sub->add_option("--capture", sim->capture, "also write every byte on the line to FILE");
    auto* driver =
        sub->add_flag("--driver", sim->driver,
                      "the polling driver is the master, the unit answers in the driver's layout")
            ->excludes(capture);
    sub->add_option("--pause", sim->pause_ms,
                    "with --driver: pause after an answer before the next request, ms")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str()
        ->needs(driver);
    sub->add_option("--answer-timeout", sim->answer_timeout_ms,
                    "with --driver: answer time-out, ms (default: as poll's, 500 at 9600 baud)")
        ->check(CLI::Range(10, 60000))
        ->needs(driver);
    sub->add_option("--units", sim->units, "simulated units at ADR 1..N on the line")
        ->check(CLI::Range(1, 32))
        ->capture_default_str();
    sub->add_option("--values", sim->values,
                    "names of the units' analog values: a JSON file {\"values\": [...]} as in a "
                    "site file's unit");
    auto* interval = sub->add_option("--interval", sim->interval_ms,
                                     "pause between poll cycles, ms (default: none with "
                                     "--rounds, else 1000)")
                         ->check(CLI::Range(0, 60000));
    return {sub, true, [&common, sim, interval](EventOutput& out, ConsoleDrain&) {
                // An endless demo at full speed would flood the output and the history.
                if (interval->count() == 0 && common.rounds < 0) sim->interval_ms = 1000;
                resolve_paths(common);
                sim->scenario = absolute_path(sim->scenario);
                sim->capture = absolute_path(sim->capture);
                sim->values = absolute_path(sim->values);
                return run_simulate(common, *sim, out);
            }};
}

}  // namespace tool
