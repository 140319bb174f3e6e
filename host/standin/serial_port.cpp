// SPDX-License-Identifier: MIT
#include "host/standin/serial_port.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
[[noreturn]] void fail(int err, const std::string& path, const char* what)
{
    throw std::system_error(err, std::generic_category(), path + ": " + what);
}
}  // namespace

SerialPort::SerialPort() = default;
SerialPort::~SerialPort()
{
    close();
}

speed_t SerialPort::speed_for(int baud)
{
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: throw std::invalid_argument("unsupported baud rate: " + std::to_string(baud));
    }
}

void SerialPort::open(const std::string& path, int baud)
{
    const speed_t speed = speed_for(baud);
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(errno, path, "cannot open");
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err, path, "not a serial line");
    }
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err, path, "cannot set the line to raw 8N1");
    }
    fd_ = fd;
    path_ = path;
    hung_up_ = false;
}

void SerialPort::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SerialPort::write(const unsigned char* data, std::size_t n)
{
    if (fd_ < 0) fail(EBADF, path_, "write on a closed port");
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd_, data + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fail(errno, path_, "write");
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, write_timeout_ms_);
        if (r < 0 && errno != EINTR) fail(errno, path_, "poll");
        if (r == 0) fail(ETIMEDOUT, path_, "write: the line takes no data");
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (p.revents & POLLOUT) == 0)
            fail(EIO, path_, "write: the line hung up");
    }
}

std::size_t SerialPort::read(unsigned char* buf, std::size_t cap, int timeout_ms)
{
    if (fd_ < 0) fail(EBADF, path_, "read on a closed port");
    hung_up_ = false;
    if (cap == 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) fail(errno, path_, "poll");
    if (r == 0) return 0;
    if ((p.revents & POLLNVAL) != 0) fail(EBADF, path_, "poll");
    for (;;) {
        const ssize_t n = ::read(fd_, buf, cap);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        // A pseudo-terminal whose other end closed reads EIO (or end of file).
        if (n == 0 || errno == EIO) {
            hung_up_ = true;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            hung_up_ = (p.revents & POLLHUP) != 0;
            return 0;
        }
        fail(errno, path_, "read");
    }
}
