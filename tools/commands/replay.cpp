// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "tools/commands/commands.h"
#include "tools/errors.h"
#include "tools/listener_session.h"

namespace tool {

int run_replay(const CommonOptions& opt, const std::string& capture, EventOutput& out)
{
    const bool from_stdin = capture == "-";
    const int fd = from_stdin ? 0 : ::open(capture.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw BadInput(capture + ": cannot read the capture: " + std::strerror(errno));
    struct Closer {
        int fd;
        bool owned;
        ~Closer()
        {
            if (owned) ::close(fd);
        }
    } closer{fd, !from_stdin};

    ListenerSession session(opt, out);
    handle_interrupts();
    const bool progress = show_progress();
    // A pipe or a terminal may fall silent: the records taken so far are
    // committed and shown before the read waits.
    struct stat st {};
    const bool may_wait = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    std::vector<unsigned char> buf(64 * 1024);
    std::uint64_t total = 0;
    std::uint64_t shown = 0;
    while (!interrupted()) {
        if (may_wait && session.services().held_records() > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) session.services().commit();
        }
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::cerr << "veldrano-host: " << capture << ": " << std::strerror(errno) << std::endl;
            return kExitFailure;
        }
        if (n == 0) break;
        session.line().process(buf.data(), static_cast<unsigned int>(n));
        total += static_cast<std::uint64_t>(n);
        if (progress && total - shown >= (1u << 20)) {
            shown = total;
            std::cerr << "\rreplay: " << total << " bytes, " << session.services().rounds()
                      << " records" << std::flush;
        }
    }
    if (!interrupted()) session.line().end_of_input();
    if (shown > 0) std::cerr << std::endl;
    const int status = session.finish();
    return interrupted() ? kExitInterrupted : status;
}

}  // namespace tool
