// SPDX-License-Identifier: MIT
#include <CLI/CLI.hpp>

#include "tools/commands/commands.h"
#include "tools/commands/common_options.h"
#include "tools/errors.h"
#include "tools/interrupt.h"
#include "tools/site_session.h"
#include "tools/transports/capture.h"

namespace tool {

// Sends the bytes of a capture through the same kind of listening session that serves a live line.
// The capture's name travels as the port of a one-line site, and the session's factory opens it as
// a CaptureTransport instead of a serial port. The subcommand settles the history and the paths
// before it calls run_replay.
int run_replay(const CommonOptions& opt, const std::string& capture, EventOutput& out)
{
    SiteSpec site = single_unit_site(opt, LineRole::kListen, capture, 9600);
    site.lines.front().name = "capture";  // the same for a file and for standard input
    SiteSession session(site, opt, out, [](const LineSpec& l) {
        return std::make_unique<CaptureTransport>(l.port);
    });
    handle_interrupts();
    session.run("replay");
    const int status = session.finish();
    return exit_status(status);
}

Command add_replay(CLI::App& app, CommonOptions& common)
{
    auto capture = std::make_shared<std::string>();
    auto* sub = app.add_subcommand("replay", "feed a capture of a line to a listener");
    sub->add_option("capture", *capture, "the raw bytes of the line, - for standard input")
        ->required();
    add_device_options(sub, common, false, "none: a replay keeps no history without --db");
    return {sub, true, [&common, capture](EventOutput& out, ConsoleDrain&) {
                // Has to come before resolve_paths, which would fill an empty db with the default
                // name and so hide that --db was not given.
                if (common.db.empty()) common.no_db = true;
                resolve_paths(common);
                // The "-" is passed on as it is, because as a path it would name a file in the
                // current folder.
                return run_replay(common, *capture == "-" ? *capture : absolute_path(*capture),
                                  out);
            }};
}

}  // namespace tool
