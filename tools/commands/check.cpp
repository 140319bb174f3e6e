// SPDX-License-Identifier: MIT
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/commands/commands.h"
#include "tools/console_drain.h"
#include "tools/json_events.h"
#include "tools/settings_check.h"

namespace tool {

Command add_check(CLI::App& app)
{
    struct Given {
        std::string settings;
        std::string workdir;
        std::int32_t data_id = 1;
    };
    auto g = std::make_shared<Given>();
    auto* sub = app.add_subcommand(
        "check",
        "say where the device will read its settings differently from what was likely meant, "
        "which INI file it will read and what it finds there; exit status 0 with nothing to "
        "warn about, else 1");
    sub->add_option("--settings", g->settings, "the device's JSON settings")->required();
    sub->add_option("--workdir", g->workdir,
                    "the working folder, where ./ini/ is searched (default: the current one)");
    sub->add_option("--data-id", g->data_id, "the device's data id")->capture_default_str();
    return {sub, false, [g](EventOutput& out, ConsoleDrain& console) {
                console.stop();
                out.flush();
                std::ostringstream text;
                const int status =
                    run_check(absolute_path(g->settings), g->workdir, g->data_id, text);
                out.write_lines(text.str().data(), text.str().size());
                out.flush();
                return status;
            }};
}

}  // namespace tool
