// SPDX-License-Identifier: MIT
#include <CLI/CLI.hpp>

#include "tools/commands/commands.h"
#include "tools/commands/common_options.h"
#include "tools/errors.h"
#include "tools/interrupt.h"
#include "tools/site_session.h"
#include "tools/transports/tty.h"

namespace tool {

std::unique_ptr<Transport> open_port(const LineSpec& line)
{
    try {
        return std::make_unique<TtyTransport>(line.port, line.baud);
    } catch (const std::exception& e) {
        throw BadInput(e.what());
    }
}

int run_listen(const CommonOptions& opt, const std::string& port, const std::string& site_file,
               EventOutput& out)
{
    const SiteSpec site = site_file.empty() ? single_unit_site(opt, LineRole::kListen, port, 0)
                                            : SiteSpec::load(site_file);
    // A SIGHUP reads the site file again: taken from before the service
    // says it is ready.
    if (!site_file.empty()) handle_reload();
    // A site's lines are reopened after a fault; a single --port is not.
    CommonOptions run_opt = opt;
    run_opt.reopen = !site_file.empty();
    // A passive listener on a live line: no RefreshStatus, which would drop
    // the round under way, and no answer time-out, since it asks nothing.
    SiteSession session(site, run_opt, out, open_port);
    session.set_site_file(site_file);
    handle_interrupts();
    session.run("listen");
    const int status = session.finish();
    return exit_status(status);
}

Command add_listen(CLI::App& app, CommonOptions& common)
{
    struct Lines {
        std::string port;
        std::string site;
    };
    auto lines = std::make_shared<Lines>();
    auto* sub =
        app.add_subcommand("listen", "a listener on a serial port, or on every line of a site");
    auto* port = sub->add_option("--port", lines->port, "the serial port");
    sub->add_option("--site", lines->site, "a site file: its lines and units (README: Sites)")
        ->excludes(port);
    add_device_options(sub, common, true, kDefaultDb);
    add_http_option(sub, common);
    add_baud_option(sub, common);
    add_line_options(sub, common);
    return {sub, true, [&common, lines](EventOutput& out, ConsoleDrain&) {
                resolve_paths(common);
                if (lines->port.empty() && lines->site.empty())
                    throw BadInput("listen: --port or --site is needed");
                return run_listen(common, lines->port, absolute_path(lines->site), out);
            }};
}

}  // namespace tool
