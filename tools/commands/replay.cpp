// SPDX-License-Identifier: MIT
#include <CLI/CLI.hpp>

#include "tools/commands/commands.h"
#include "tools/commands/common_options.h"
#include "tools/errors.h"
#include "tools/interrupt.h"
#include "tools/site_session.h"
#include "tools/transports/capture.h"

namespace tool {

namespace {

// A site whose lines are captures: each line's port names its capture, a
// relative name taken from the site file's folder; every line is listened to.
SiteSpec capture_site(const std::string& site_file)
{
    SiteSpec site = SiteSpec::load(site_file);
    const auto slash = site_file.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : site_file.substr(0, slash + 1);
    for (std::size_t i = 0; i < site.lines.size(); ++i) {
        LineSpec& l = site.lines[i];
        if (l.role != LineRole::kListen)
            throw BadInput(site_file + ": lines[" + std::to_string(i) +
                           "].role: a capture is listened to, not polled");
        if (l.port != "-" && l.port[0] != '/') l.port = dir + l.port;
    }
    return site;
}

}  // namespace

int run_replay(const CommonOptions& opt, const std::string& capture, const std::string& site_file,
               EventOutput& out)
{
    SiteSpec site;
    if (site_file.empty()) {
        site = single_unit_site(opt, LineRole::kListen, capture, 9600);
        site.lines.front().name = "capture";  // the same for a file and for standard input
    } else {
        site = capture_site(site_file);
    }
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
    struct Input {
        std::string capture;
        std::string site;
    };
    auto in = std::make_shared<Input>();
    auto* sub = app.add_subcommand("replay", "feed a capture of a line to a listener");
    auto* capture =
        sub->add_option("capture", in->capture, "the raw bytes of the line, - for standard input");
    sub->add_option("--site", in->site,
                    "a site file whose lines' ports name captures: each line with its units, "
                    "all in one run (README: Sites)")
        ->excludes(capture);
    add_device_options(sub, common, false, "none: a replay keeps no history without --db");
    return {sub, true, [&common, in](EventOutput& out, ConsoleDrain&) {
                if (common.db.empty()) common.no_db = true;
                resolve_paths(common);
                if (in->capture.empty() && in->site.empty())
                    throw BadInput("replay: a capture or --site is needed");
                return run_replay(common,
                                  in->capture == "-" ? in->capture : absolute_path(in->capture),
                                  absolute_path(in->site), out);
            }};
}

}  // namespace tool
