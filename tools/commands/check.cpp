// SPDX-License-Identifier: MIT
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/commands/commands.h"
#include "tools/console_drain.h"
#include "tools/errors.h"
#include "tools/json_events.h"
#include "tools/settings_check.h"

namespace tool {

// Declares the check subcommand on app and returns the Command that runs it. Parsing fills a
// shared Given, which the returned run holds on to after this function has ended. The run picks
// one of two checks, by whether a site file was named, lets it write its report into memory, and
// passes that report on to the output, also when the check ends in a refusal.
Command add_check(CLI::App& app)
{
    struct Given {
        std::string settings;
        std::string site;
        std::string workdir;
        std::int32_t data_id = 1;
    };
    auto g = std::make_shared<Given>();
    auto* sub = app.add_subcommand(
        "check",
        "refuse what a run refuses in the settings or a whole site, with the same message and "
        "exit status 2; say where the device will read its settings differently from what was "
        "likely meant, which INI file it will read and what it finds there; exit status 0 with "
        "nothing to warn about, else 1");
    auto* settings = sub->add_option(
        "--settings", g->settings,
        "the device's JSON settings (with --site: those of the units a line finds)");
    auto* site =
        sub->add_option("--site", g->site, "a site file: each line, unit and unit's settings");
    sub->add_option("--workdir", g->workdir,
                    "the working folder, where ./ini/ is searched (default: the current one)");
    sub->add_option("--data-id", g->data_id, "the device's data id")
        ->capture_default_str()
        ->excludes(site);
    // The false means that --format does not apply here. The two option pointers are captured
    // because count() tells an option that was given from one left out.
    return {sub, false, [g, settings, site](EventOutput& out, ConsoleDrain& console) {
                console.stop();
                out.flush();
                if (settings->count() == 0 && site->count() == 0)
                    throw BadInput("check: --settings or --site is needed");
                // Collected in memory first, so that the text written before an exception is still
                // at hand in the handler below.
                std::ostringstream text;
                const auto show = [&] {
                    out.write_lines(text.str().data(), text.str().size());
                    out.flush();
                };
                try {
                    // A site file decides the branch, even with --settings beside it, which then
                    // goes along as the second path. The working folder and the data id reach
                    // run_check alone.
                    const int status =
                        g->site.empty()
                            ? run_check(absolute_path(g->settings), g->workdir, g->data_id, text)
                            : run_site_check(absolute_path(g->site), absolute_path(g->settings),
                                             text);
                    show();
                    return status;
                } catch (const BadInput&) {
                    show();  // the report and its warnings up to the refusal
                    throw;
                }
            }};
}

}  // namespace tool
