// SPDX-License-Identifier: MIT
#include "tools/commands/common_options.h"

#include <exception>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "host/standin/byte_number.h"
#include "host/standin/serial_port.h"
#include "tools/outputs/mqtt_options.h"
#include "tools/plugin_loader.h"

namespace tool {

namespace {

// Puts the options that the device subcommands share on a CLI11 subcommand, each bound to a field
// of one CommonOptions, which therefore has to outlive the parsing. The checks here follow CLI11's
// convention: an empty string accepts the text, anything else is the message of the refusal. Once
// parsing is done, the command's run calls resolve_paths, which turns the names given into
// absolute paths and fills in the default database.
std::string check_adr(const std::string& text)
{
    if (text == "any" || standin::byte_number(text)) return {};
    return "not an address (0..255 or any): " + text;
}

// A check of a whole number from 1 to max; what: what it counts.
auto positive(const char* what, long long max)
{
    // The returned check outlives this call and copies the pointer what, not its text, so callers
    // pass a string literal.
    return [what, max](const std::string& t) -> std::string {
        std::size_t used = 0;
        long long n = 0;
        try {
            // stoll throws both for text without a leading number and for one too large for long
            // long; either way used becomes 0, which the test below refuses.
            n = std::stoll(t, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        // Comparing used with the length refuses trailing text: "30d" gives n = 30 but used = 2
        // against a size of 3.
        if (used == 0 || used != t.size() || n < 1 || n > max)
            return std::string("not a number of ") + what + " (1 to " + std::to_string(max) +
                   "): " + t;
        return {};
    };
}

}  // namespace

// db_default only appears in the help of --db and sets nothing: without the option c.db stays as
// it was, and resolve_paths or the command decides what that means.
void add_device_options(CLI::App* sub, CommonOptions& c, bool rounds, const char* db_default)
{
    sub->add_option("--plugin", c.plugin,
                    "the plug-in to load (default: " + default_plugin_path() + ")");
    sub->add_option("--settings", c.settings, "the device's JSON settings");
    sub->add_option("--data-id", c.data_id, "the device's data id")->capture_default_str();
    sub->add_option("--workdir", c.workdir,
                    "the working folder, where ./ini/ is searched (default: the current one)");
    sub->add_option("--adr", c.adr, "the device's address, over the settings'; any: every address")
        ->check(check_adr, "ADR");
    sub->add_option("--db", c.db,
                    std::string("the history database (default: ") + db_default + ")");
    sub->add_flag("--no-db", c.no_db, "keep no history");
    sub->add_option("--keep-days", c.keep_days,
                    "remove history rows older than N days by their time (default: keep all)")
        ->check(positive("days", 36500), "N");
    // The upper bound 1 << 20 is 1,048,576 MiB, that is 1 TiB.
    sub->add_option("--keep-mb", c.keep_mb,
                    "keep the history under N MiB, the oldest rows removed first (default: no "
                    "bound)")
        ->check(positive("MiB", 1 << 20), "N");
    sub->add_option("--format", c.format,
                    "json or text for standard output (default: text on a terminal, else json)")
        ->check(CLI::IsMember({"json", "text"}));
    sub->add_option("--plugin-log", c.plugin_log,
                    "write the plug-in's console lines to FILE instead of standard error");
    sub->add_option("--points", c.points, "alarm points: every report, or raises and clears")
        ->check(CLI::IsMember({"all", "changes"}))
        ->capture_default_str();
    // Without rounds the option is unknown to the subcommand, and c.rounds keeps the value it
    // started with.
    if (rounds)
        sub->add_option("--rounds", c.rounds, "stop after N records")
            ->check(
                [](const std::string& t) -> std::string {
                    std::size_t used = 0;
                    // Starts at -1 because 0 is a valid count here: for empty text used and the
                    // size are both 0, and only n < 0 still refuses it.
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
                "N");
    add_mqtt_options(sub, c.mqtt);
}

void add_line_options(CLI::App* sub, CommonOptions& c)
{
    sub->add_option("--down-deadline", c.down_deadline_s,
                    "with --site: end the run with an error once every line has been down for "
                    "N seconds (default: keep reopening them)")
        ->check(positive("seconds", 86400 * 365), "N");
    // The tests' short waits; a site is reopened after 1 s, doubled up to 60 s.
    sub->add_option("--reopen-first-ms", c.reopen_first_ms)
        ->check(positive("milliseconds", 60000))
        ->group("");
}

void add_baud_option(CLI::App* sub, CommonOptions& c)
{
    // A callback instead of a bound field, because the text has to pass through parse_baud, which
    // takes a JSON value. Its invalid_argument becomes a ValidationError, so that CLI11 reports it
    // like any other bad option.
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

void add_http_option(CLI::App* sub, CommonOptions& c)
{
    sub->add_option("--http", c.http,
                    "serve the live page, /metrics and /api/state on [ADDR:]PORT (a bare port: "
                    "127.0.0.1; 0: any free port, said on standard error)")
        ->type_name("[ADDR:]PORT");
}

// Fills c.db even when --db was not given, so a caller that needs to know whether it was, as
// replay does, has to look before calling this.
void resolve_paths(CommonOptions& c)
{
    c.plugin = absolute_path(c.plugin);
    c.settings = absolute_path(c.settings);
    c.mqtt.auth_file = absolute_path(c.mqtt.auth_file);
    c.mqtt.cafile = absolute_path(c.mqtt.cafile);
    // The default stays a relative name and is looked up in whatever folder is current when the
    // database is opened, while a name given is fixed here.
    c.db = c.db.empty() ? "veldrano-history.db" : absolute_path(c.db);
}

}  // namespace tool
