// SPDX-License-Identifier: MIT
#include "tools/transports/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "host/standin/serial_port.h"

namespace tool {

// Opens a pseudo-terminal pair, keeps both ends until destruction, and reads and writes through a
// descriptor with "nothing yet" reported as 0 bytes.
PtyPair::PtyPair()
{
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    // Raw mode stops the terminal from echoing or translating bytes, which would corrupt binary
    // traffic.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    const char* name = ::ttyname(slave_);
    if (name == nullptr) {
        // Saved first, because close() may overwrite errno; both ends are closed here since the
        // destructor will not run.
        const int err = errno;
        ::close(master_);
        ::close(slave_);
        throw std::system_error(err, std::generic_category(), "ttyname");
    }
    path_ = name;
}

PtyPair::~PtyPair()
{
    ::close(slave_);
    ::close(master_);
}

void write_all(int fd, const unsigned char* data, std::size_t n)
{
    // The leading :: picks the global function, which returns an error number or 0; without it
    // this function would be looked up instead.
    if (const int err = ::write_all(fd, data, n, 1000))
        throw std::system_error(err, std::generic_category(), "pseudo-terminal write");
}

std::size_t PtyEnd::read(unsigned char* buf, std::size_t cap)
{
    for (;;) {
        const ssize_t n = ::read(fd_, buf, cap);
        if (n > 0) return static_cast<std::size_t>(n);
        // A signal that cuts the read short is no result, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: nothing yet; EIO: no slave open at the moment.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO) return 0;
        throw std::system_error(errno, std::generic_category(), name_);
    }
}

}  // namespace tool
