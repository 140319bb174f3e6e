// SPDX-License-Identifier: MIT
#include <iostream>

#include "host/standin/serial_port.h"
#include "tools/commands/commands.h"
#include "tools/errors.h"
#include "tools/listener_session.h"

namespace tool {

int run_listen(const CommonOptions& opt, const std::string& port_path, EventOutput& out)
{
    ListenerSession session(opt, out);
    PMBusProtocol& listener = session.listener();
    SerialPort port;
    try {
        port.open(port_path, baud_of(session.settings(), opt.baud, listener.baud_rate));
    } catch (const std::exception& e) {
        throw BadInput(e.what());
    }
    handle_interrupts();
    const bool progress = show_progress();
    std::uint64_t shown = 0;
    unsigned char buf[1024];
    // A passive listener on a live line: no RefreshStatus, which would drop
    // the round under way, and no answer time-out, since it asks nothing.
    while (!interrupted() &&
           (opt.rounds < 0 || session.services().rounds() < std::uint64_t(opt.rounds))) {
        const std::size_t n = port.read(buf, sizeof buf, 200);
        if (n > 0) session.line().receive(buf, n);
        if (n == 0 && port.hung_up()) break;
        if (progress && session.services().rounds() != shown) {
            shown = session.services().rounds();
            std::cerr << "\rlisten: " << shown << " records" << std::flush;
        }
    }
    if (shown > 0) std::cerr << std::endl;
    const int status = session.finish();
    return interrupted() ? kExitInterrupted : status;
}

}  // namespace tool
