// SPDX-License-Identifier: MIT
#include "tools/commands/commands.h"
#include "tools/errors.h"
#include "tools/site_session.h"
#include "tools/transports/capture.h"

namespace tool {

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
    return interrupted() ? kExitInterrupted : status;
}

}  // namespace tool
