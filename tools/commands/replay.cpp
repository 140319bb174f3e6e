// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "tools/commands/commands.h"
#include "tools/errors.h"
#include "tools/listener_session.h"

namespace tool {

int run_replay(const CommonOptions& opt, const std::string& capture, EventOutput& out)
{
    const bool from_stdin = capture == "-";
    const int fd = from_stdin ? 0 : ::open(capture.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw BadInput(capture + ": cannot read the capture: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!from_stdin) ::close(fd);
        throw BadInput(capture + ": cannot read the capture: is a directory");
    }
    struct Closer {
        int fd;
        bool owned;
        ~Closer()
        {
            if (owned) ::close(fd);
        }
    } closer{fd, !from_stdin};

    ListenerSession session(opt, out);
    const bool progress = show_progress();
    unsigned char buf[4096];
    std::uint64_t total = 0;
    std::uint64_t shown = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::cerr << "veldrano-host: " << capture << ": " << std::strerror(errno) << std::endl;
            return kExitFailure;
        }
        if (n == 0) break;
        session.line().process(buf, static_cast<unsigned int>(n));
        total += static_cast<std::uint64_t>(n);
        if (progress && total - shown >= (1u << 20)) {
            shown = total;
            std::cerr << "\rreplay: " << total << " bytes, " << session.services().rounds()
                      << " records" << std::flush;
        }
    }
    session.line().end_of_input();
    if (shown > 0) std::cerr << std::endl;
    return session.finish();
}

}  // namespace tool
