// SPDX-License-Identifier: MIT
// veldrano-host: a host for the orvane_kel_veldrano plug-in on a capture, a
// simulated site or a real serial line. Events go to standard output as
// JSON Lines; diagnostics, and the plug-in's console lines, to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "host/standin/byte_number.h"
#include "host/standin/serial_port.h"
#include "tools/commands/commands.h"
#include "tools/console_drain.h"
#include "tools/errors.h"
#include "tools/json_events.h"
#include "tools/outputs/mqtt_options.h"
#include "tools/plugin_loader.h"
#include "tools/settings_check.h"

namespace {

using tool::CommonOptions;

std::string check_adr(const std::string& text)
{
    if (text == "any" || standin::byte_number(text)) return {};
    return "not an address (0..255 or any): " + text;
}

// A later option overrides an earlier one, so that scripts can put defaults
// before the arguments they pass on.
constexpr auto kLastWins = CLI::MultiOptionPolicy::TakeLast;

void add_device_options(CLI::App* sub, CommonOptions& c, bool rounds, const char* db_default)
{
    sub->add_option("--plugin", c.plugin,
                    "the plug-in to load (default: " + tool::default_plugin_path() + ")")
        ->multi_option_policy(kLastWins);
    sub->add_option("--settings", c.settings, "the device's JSON settings")
        ->multi_option_policy(kLastWins);
    sub->add_option("--data-id", c.data_id, "the device's data id")
        ->capture_default_str()
        ->multi_option_policy(kLastWins);
    sub->add_option("--workdir", c.workdir,
                    "the working folder, where ./ini/ is searched (default: the current one)")
        ->multi_option_policy(kLastWins);
    sub->add_option("--adr", c.adr, "the device's address, over the settings'; any: every address")
        ->check(check_adr, "ADR")
        ->multi_option_policy(kLastWins);
    sub->add_option("--db", c.db, std::string("the history database (default: ") + db_default + ")")
        ->multi_option_policy(kLastWins);
    sub->add_flag("--no-db", c.no_db, "keep no history");
    sub->add_option("--format", c.format,
                    "json or text for standard output (default: text on a terminal, else json)")
        ->check(CLI::IsMember({"json", "text"}))
        ->multi_option_policy(kLastWins);
    sub->add_option("--plugin-log", c.plugin_log,
                    "write the plug-in's console lines to FILE instead of standard error")
        ->multi_option_policy(kLastWins);
    sub->add_option("--points", c.points, "alarm points: every report, or raises and clears")
        ->check(CLI::IsMember({"all", "changes"}))
        ->capture_default_str()
        ->multi_option_policy(kLastWins);
    if (rounds)
        sub->add_option("--rounds", c.rounds, "stop after N records")
            ->check(
                [](const std::string& t) -> std::string {
                    std::size_t used = 0;
                    long long n = -1;
                    try {
                        n = std::stoll(t, &used, 10);
                    } catch (const std::exception&) {
                        used = 0;
                    }
                    if (used != t.size() || n < 0)
                        return "not a number of records (0 or more): " + t;
                    return {};
                },
                "N")
            ->multi_option_policy(kLastWins);
}

constexpr const char* kDefaultDb = "veldrano-history.db in the working folder";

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
    tool::HistoryOptions hist;
    std::int32_t hist_id = 0;
    std::string hist_from, hist_to;

    auto* replay = app.add_subcommand("replay", "feed a capture of a line to a listener");
    replay->add_option("capture", capture, "the raw bytes of the line, - for standard input")
        ->required();
    add_device_options(replay, common, false, "none: a replay keeps no history without --db");
    tool::add_mqtt_options(replay, common.mqtt);

    auto* simulate = app.add_subcommand(
        "simulate", "a simulated unit and master on a pseudo-terminal, the listener on the line");
    add_device_options(simulate, common, true, kDefaultDb);
    tool::add_mqtt_options(simulate, common.mqtt);
    simulate->add_option("--seed", sim.seed, "seed of the unit's moving values")
        ->capture_default_str();
    simulate->add_option("--scenario", sim.scenario, "the unit's behaviour, a JSON file");
    auto* capture_opt =
        simulate->add_option("--capture", sim.capture, "also write every byte on the line to FILE");
    simulate
        ->add_flag("--driver", sim.driver,
                   "the polling driver is the master, the unit answers in the driver's layout")
        ->excludes(capture_opt);
    simulate->add_option("--units", sim.units, "simulated units at ADR 1..N on the line")
        ->check(CLI::Range(1, 32))
        ->capture_default_str();
    auto* interval = simulate
                         ->add_option("--interval", sim.interval_ms,
                                      "pause between poll cycles, ms (default: none with "
                                      "--rounds, else 1000)")
                         ->check(CLI::Range(0, 60000));

    std::string listen_site;
    auto* listen =
        app.add_subcommand("listen", "a listener on a serial port, or on every line of a site");
    auto* listen_port = listen->add_option("--port", port, "the serial port");
    listen->add_option("--site", listen_site, "a site file: its lines and units (README: Sites)")
        ->excludes(listen_port);
    add_device_options(listen, common, true, kDefaultDb);
    tool::add_mqtt_options(listen, common.mqtt);
    add_baud_option(listen, common);

    auto* pollc = app.add_subcommand(
        "poll", "poll the unit on a serial port, or every line of a site, as master");
    auto* poll_port = pollc->add_option("--port", poll.port, "the serial port");
    pollc->add_option("--site", poll.site, "a site file: its lines and units (README: Sites)")
        ->excludes(poll_port);
    add_device_options(pollc, common, true, kDefaultDb);
    tool::add_mqtt_options(pollc, common.mqtt);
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
        ->add_option("--pause", poll.pause_ms,
                     "pause after an answer before the next request, ms (default: 200 at 9600 "
                     "baud, scaled with the baud rate)")
        ->check(CLI::Range(0, 60000));
    pollc
        ->add_option("--timeout", poll.timeout_s,
                     "fail when no round completes for this many seconds")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();

    auto* history = app.add_subcommand("history", "the stored records, decoded");
    std::string hist_workdir;
    auto* hist_db = history->add_option(
        "--db", hist.db, std::string("the history database (default: ") + kDefaultDb + ")");
    history->add_option("--workdir", hist_workdir,
                        "the working folder the history was written in (default: the current "
                        "one)");
    history->add_flag("--csv", hist.csv, "CSV instead of JSON Lines");
    auto* plot = history->add_option(
        "--plot", hist.plot.file,
        "draw the records into FILE.svg or FILE.png with gnuplot instead: per data id the "
        "analog values over time, and under them one bar per alarm point (alarm byte index) "
        "while its byte in the record is non-zero (the history keeps records, not alarm "
        "events, so the points are derived from the bytes); needs gnuplot, Debian package "
        "gnuplot-nox");
    auto* hist_id_opt =
        history->add_option("--data-id", hist_id, "only the records of this data id");
    std::string hist_line;
    auto* hist_line_opt =
        history->add_option("--line", hist_line, "only the records of this line (its name)");
    auto* from_opt = history->add_option("--from", hist_from,
                                         "only records stamped at or after this local time, "
                                         "YYYY-MM-DDTHH:MM:SS (the unit's clock)");
    auto* to_opt = history->add_option("--to", hist_to,
                                       "only records stamped at or before this local time, "
                                       "YYYY-MM-DDTHH:MM:SS");
    history
        ->add_option("--values", hist.plot.values,
                     "with --plot, the analog values to draw by index 0..17, e.g. 0,3,5 "
                     "(default: all 18)")
        ->delimiter(',')
        ->check(CLI::Range(0, 17))
        ->needs(plot);

    auto* check = app.add_subcommand(
        "check",
        "say where the device will read its settings differently from what was likely meant, "
        "which INI file it will read and what it finds there; exit status 0 with nothing to "
        "warn about, else 1");
    std::string check_settings_file, check_workdir;
    std::int32_t check_id = 1;
    check->add_option("--settings", check_settings_file, "the device's JSON settings")->required();
    check->add_option("--workdir", check_workdir,
                      "the working folder, where ./ini/ is searched (default: the current one)");
    check->add_option("--data-id", check_id, "the device's data id")->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        // One line, as for every other bad input.
        std::cerr << "veldrano-host: " << e.what() << " (--help lists the options)" << std::endl;
        return tool::kExitBadInput;
    }
    poll.set_param = param->count() > 0;
    // An endless demo at full speed would flood the output and the history.
    if (interval->count() == 0 && common.rounds < 0) sim.interval_ms = 1000;

    // The JSON keeps the original standard output; everything else that is
    // written to descriptor 1 (the plug-in's console lines) goes to stderr.
    const int json_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (json_fd < 0) {
        std::perror("veldrano-host: standard output");
        return tool::kExitFailure;
    }
    int log_fd = -1;
    if (!common.plugin_log.empty()) {
        log_fd = ::open(common.plugin_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            std::cerr << "veldrano-host: " << common.plugin_log
                      << ": cannot write the plug-in's log: " << std::strerror(errno) << std::endl;
            return tool::kExitBadInput;
        }
    }
    tool::ConsoleDrain console(log_fd);
    if (!console.ok()) {
        std::perror("veldrano-host: standard output");
        return tool::kExitFailure;
    }
    // Into a pipe, a batch of events is a few blocks: a pipe of 1 MiB (what
    // an unprivileged process may ask for) takes them with fewer switches
    // to the reader and back. Anything but a smaller pipe is left as it is.
    const int pipe_size = ::fcntl(json_fd, F_GETPIPE_SZ);
    if (pipe_size > 0 && pipe_size < (1 << 20)) (void)::fcntl(json_fd, F_SETPIPE_SZ, 1 << 20);
    tool::EventOutput out(json_fd);
    if (!history->parsed() && !check->parsed())
        out.set_text(common.format == "text" || (common.format.empty() && ::isatty(json_fd) == 1));

    common.plugin = tool::absolute_path(common.plugin);
    common.settings = tool::absolute_path(common.settings);
    common.mqtt.auth_file = tool::absolute_path(common.mqtt.auth_file);
    common.mqtt.cafile = tool::absolute_path(common.mqtt.cafile);
    // Names given are taken from the folder the tool started in; the default
    // database lives in the working folder.
    if (replay->parsed() && common.db.empty()) common.no_db = true;
    common.db = common.db.empty() ? "veldrano-history.db" : tool::absolute_path(common.db);
    // Where the writers put it: a name given is taken from the folder the
    // tool started in, the default is in the working folder.
    if (hist_db->count() == 0)
        hist.db = hist_workdir.empty() ? "veldrano-history.db"
                                       : tool::absolute_path(hist_workdir) + "/veldrano-history.db";
    try {
        if (check->parsed()) {
            console.stop();
            out.flush();
            std::ostringstream text;
            const int status = tool::run_check(tool::absolute_path(check_settings_file),
                                               check_workdir, check_id, text);
            out.write_lines(text.str().data(), text.str().size());
            out.flush();
            return status;
        }
        if (replay->parsed())
            return tool::run_replay(common, capture == "-" ? capture : tool::absolute_path(capture),
                                    out);
        if (simulate->parsed()) {
            sim.scenario = tool::absolute_path(sim.scenario);
            sim.capture = tool::absolute_path(sim.capture);
            return tool::run_simulate(common, sim, out);
        }
        if (listen->parsed()) {
            if (port.empty() && listen_site.empty())
                throw tool::BadInput("listen: --port or --site is needed");
            return tool::run_listen(common, port, tool::absolute_path(listen_site), out);
        }
        if (pollc->parsed()) {
            if (poll.port.empty() && poll.site.empty())
                throw tool::BadInput("poll: --port or --site is needed");
            poll.site = tool::absolute_path(poll.site);
            return tool::run_poll(common, poll, out);
        }
        if (hist_id_opt->count() > 0) hist.select.data_id = hist_id;
        if (hist_line_opt->count() > 0) hist.select.line = hist_line;
        if (from_opt->count() > 0) hist.select.from = tool::local_time_seconds(hist_from, "--from");
        if (to_opt->count() > 0) hist.select.to = tool::local_time_seconds(hist_to, "--to");
        hist.plot.file = tool::absolute_path(hist.plot.file);
        return tool::run_history(hist, out);
    } catch (const tool::BadInput& e) {
        console.stop();
        std::cerr << "veldrano-host: " << e.what() << std::endl;
        return tool::kExitBadInput;
    } catch (const std::exception& e) {
        console.stop();
        std::cerr << "veldrano-host: " << e.what() << std::endl;
        return tool::kExitFailure;
    }
}
