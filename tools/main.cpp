// SPDX-License-Identifier: MIT
// veldrano-host: a host for the orvane_kel_veldrano plug-in on a capture, a
// simulated site or a real serial line. Events go to standard output as
// JSON Lines; diagnostics, and the plug-in's console lines, to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "host/standin/serial_port.h"
#include "tools/commands/commands.h"
#include "tools/errors.h"
#include "tools/json_events.h"

namespace {

using tool::CommonOptions;

std::string check_adr(const std::string& text)
{
    if (text == "any") return {};
    std::size_t used = 0;
    unsigned long n = 0;
    try {
        n = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || n > 0xFF || text.find('-') != std::string::npos)
        return "not an address (0..255 or any): " + text;
    return {};
}

void add_device_options(CLI::App* sub, CommonOptions& c, bool rounds)
{
    sub->add_option("--plugin", c.plugin,
                    "the plug-in to load (default: the one built with "
                    "this tool)");
    sub->add_option("--settings", c.settings, "the device's JSON settings");
    sub->add_option("--data-id", c.data_id, "the device's data id")->capture_default_str();
    sub->add_option("--workdir", c.workdir,
                    "the working folder, where ./ini/ is searched (default: the current one)");
    sub->add_option("--adr", c.adr, "the device's address, over the settings'; any: every address")
        ->check(check_adr, "ADR");
    sub->add_option("--db", c.db,
                    "the history database (default: veldrano-history.db in the working folder)");
    sub->add_flag("--no-db", c.no_db, "keep no history");
    sub->add_option("--points", c.points, "alarm points: every report, or raises and clears")
        ->check(CLI::IsMember({"all", "changes"}))
        ->capture_default_str();
    if (rounds)
        sub->add_option("--rounds", c.rounds, "stop after N records")
            ->check(CLI::NonNegativeNumber);
}

void add_baud_option(CLI::App* sub, CommonOptions& c)
{
    sub->add_option_function<std::string>(
           "--baud",
           [&c](const std::string& text) {
               try {
                   c.baud = parse_baud(Json::Value(text), "--baud");
               } catch (const std::invalid_argument& e) {
                   throw CLI::ValidationError(e.what());
               }
           },
           "the line's speed, over the settings' protocol.baud_rate")
        ->type_name("BAUD");
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{
        "A host for the orvane_kel_veldrano plug-in: replays a capture, runs a "
        "simulated site, listens to or polls a serial line. Events are written to "
        "standard output as JSON Lines.",
        "veldrano-host"};
    app.require_subcommand(1);

    CommonOptions common;
    std::string capture;
    std::string port;
    tool::SimulateOptions sim;
    tool::PollOptions poll;
    std::string history_db = "veldrano-history.db";
    bool csv = false;

    auto* replay = app.add_subcommand("replay", "feed a capture of a line to a listener");
    replay->add_option("capture", capture, "the raw bytes of the line, - for standard input")
        ->required();
    add_device_options(replay, common, false);

    auto* simulate = app.add_subcommand(
        "simulate", "a simulated unit and master on a pseudo-terminal, the listener on the line");
    add_device_options(simulate, common, true);
    simulate->add_option("--seed", sim.seed, "seed of the unit's moving values")
        ->capture_default_str();
    simulate->add_option("--scenario", sim.scenario, "the unit's behaviour, a JSON file");
    auto* capture_opt =
        simulate->add_option("--capture", sim.capture, "also write every byte on the line to FILE");
    simulate
        ->add_flag("--driver", sim.driver,
                   "the polling driver is the master, the unit answers in the driver's layout")
        ->excludes(capture_opt);
    auto* interval = simulate
                         ->add_option("--interval", sim.interval_ms,
                                      "pause between poll cycles, ms (default: none with "
                                      "--rounds, else 1000)")
                         ->check(CLI::Range(0, 60000));

    auto* listen = app.add_subcommand("listen", "a listener on a serial port");
    listen->add_option("--port", port, "the serial port")->required();
    add_device_options(listen, common, true);
    add_baud_option(listen, common);

    auto* pollc = app.add_subcommand("poll", "poll the unit on a serial port as master");
    pollc->add_option("--port", poll.port, "the serial port")->required();
    add_device_options(pollc, common, true);
    add_baud_option(pollc, common);
    pollc->add_option("--set-time", poll.set_time,
                      "set the unit's clock: now or "
                      "YYYY-MM-DDTHH:MM:SS");
    auto* param = pollc->add_option("--set-param", poll.param, "set parameter 0x86 to N")
                      ->check(CLI::Range(-32768, 32767));
    pollc->add_option("--power", poll.power, "switch the unit on or off")
        ->check(CLI::IsMember({"on", "off"}));
    pollc->add_option("--period", poll.period_ms, "poll cycle, ms")
        ->check(CLI::Range(10, 3600000))
        ->capture_default_str();
    pollc->add_option("--answer-timeout", poll.answer_timeout_ms, "answer time-out, ms")
        ->check(CLI::Range(10, 60000))
        ->capture_default_str();
    pollc
        ->add_option("--timeout", poll.timeout_s,
                     "fail when no round completes for this many seconds")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();

    auto* history = app.add_subcommand("history", "the stored records, decoded");
    history->add_option("--db", history_db, "the history database")->capture_default_str();
    history->add_flag("--csv", csv, "CSV instead of JSON Lines");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? tool::kExitOk : tool::kExitBadInput;
    }
    poll.set_param = param->count() > 0;
    // An endless demo at full speed would flood the output and the history.
    if (interval->count() == 0 && common.rounds < 0) sim.interval_ms = 1000;

    // The JSON keeps the original standard output; everything else that is
    // written to descriptor 1 (the plug-in's console lines) goes to stderr.
    const int json_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (json_fd < 0 || ::dup2(2, 1) < 0) {
        std::perror("veldrano-host: standard output");
        return tool::kExitFailure;
    }
    tool::EventOutput out(json_fd);

    common.plugin = tool::absolute_path(common.plugin);
    common.settings = tool::absolute_path(common.settings);
    // Names given are taken from the folder the tool started in; the default
    // database lives in the working folder.
    common.db = common.db.empty() ? "veldrano-history.db" : tool::absolute_path(common.db);
    try {
        if (replay->parsed()) return tool::run_replay(common, capture, out);
        if (simulate->parsed()) {
            sim.scenario = tool::absolute_path(sim.scenario);
            sim.capture = tool::absolute_path(sim.capture);
            return tool::run_simulate(common, sim, out);
        }
        if (listen->parsed()) return tool::run_listen(common, port, out);
        if (pollc->parsed()) return tool::run_poll(common, poll, out);
        return tool::run_history(history_db, csv, out);
    } catch (const tool::BadInput& e) {
        std::cerr << "veldrano-host: " << e.what() << std::endl;
        return tool::kExitBadInput;
    } catch (const std::exception& e) {
        std::cerr << "veldrano-host: " << e.what() << std::endl;
        return tool::kExitFailure;
    }
}
