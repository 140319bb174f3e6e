// SPDX-License-Identifier: MIT
#include "tools/commands/commands.h"
#include "tools/errors.h"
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
    // A passive listener on a live line: no RefreshStatus, which would drop
    // the round under way, and no answer time-out, since it asks nothing.
    SiteSession session(site, opt, out, open_port);
    handle_interrupts();
    session.run("listen");
    const int status = session.finish();
    return interrupted() ? kExitInterrupted : status;
}

}  // namespace tool
