// SPDX-License-Identifier: MIT
#include "host/standin/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <json/writer.h>

namespace {
constexpr int kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

[[noreturn]] void fail(int err, const std::string& path, const char* what)
{
    throw std::system_error(err, std::generic_category(), path + ": " + what);
}

// A process holding a lock on the file (dev, ino) as /proc/locks lists it
// ("1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF", the device numbers in
// hex; a waiter's line has "->" after the number); 0 when none is listed.
int lock_holder(dev_t dev, ino_t ino)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(in >> number >> kind) || kind == "->") continue;
        if (!(in >> mode >> access >> pid >> where) || pid <= 0) continue;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) continue;
        if (maj == major(dev) && min == minor(dev) && inode == ino) return static_cast<int>(pid);
    }
    return 0;
}

// A line that hung up: a pseudo-terminal whose master closed reads end of
// file or EIO; a USB adapter unplugged reads EIO, ENXIO or ENODEV.
bool vanished(int err)
{
    return err == EIO || err == ENXIO || err == ENODEV;
}

std::string in_use_text(const std::string& path, int holder)
{
    if (holder <= 0) return path + ": in use by another process";
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(holder) + "/comm"), name);
    if (name.empty()) name = "another process";
    return path + ": in use by " + name + " (pid " + std::to_string(holder) + ")";
}
}  // namespace

int parse_baud(const Json::Value& v, const std::string& key)
{
    long long baud = -1;
    if ((v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt64()) {
        baud = v.asInt64();
    } else if (v.isString()) {
        const std::string text = v.asString();
        if (!text.empty() && text.size() <= 9 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            baud = std::stoll(text);
    }
    if (std::find(std::begin(kBaudRates), std::end(kBaudRates), baud) != std::end(kBaudRates))
        return static_cast<int>(baud);
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    std::string rates;
    for (const int rate : kBaudRates) rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
    throw std::invalid_argument(key + ": not a baud rate: " +
                                (v.isString() ? v.asString() : Json::writeString(compact, v)) +
                                "; use one of " + rates);
}

PortInUse::PortInUse(const std::string& path, int holder)
    : std::runtime_error(in_use_text(path, holder)), holder_(holder)
{
}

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
    if (fd < 0) {
        const int err = errno;
        // TIOCEXCL of the holder: the kernel refuses the open to all but root.
        struct stat st {};
        if (err == EBUSY && ::stat(path.c_str(), &st) == 0)
            throw PortInUse(path, lock_holder(st.st_dev, st.st_ino));
        fail(err, path, "cannot open");
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err, path, "not a serial line");
    }
    // flock() rather than a UUCP lock file in /run/lock: the kernel drops it
    // when the holder closes or dies, so a crash leaves no stale lock, and it
    // binds the inode, so a /dev/serial/by-id/ link meets /dev/ttyUSB0.
    // Rather than fcntl(): it belongs to the open file description, so two
    // opens in one process conflict too, and closing some other descriptor
    // of the tty does not drop it. /proc/locks names the holder. TIOCEXCL
    // keeps out programs that take no lock (root excepted).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        struct stat st {};
        const bool busy = err == EWOULDBLOCK && ::fstat(fd, &st) == 0;
        ::close(fd);
        if (busy) throw PortInUse(path, lock_holder(st.st_dev, st.st_ino));
        fail(err, path, "cannot lock");
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err, path, "cannot open exclusively");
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
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        fail(err, path, "cannot set the line to raw 8N1");
    }
    fd_ = fd;
    path_ = path;
    hung_up_ = false;
    hang_up_reason_.clear();
}

void SerialPort::close()
{
    if (fd_ < 0) return;
    // The tty keeps TIOCEXCL while any descriptor of it stays open (a
    // pseudo-terminal's slave while its master lives), so clear it.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

int write_all(int fd, const void* data, std::size_t n, int timeout_ms)
{
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        pollfd out{fd, POLLOUT, 0};
        const int r = ::poll(&out, 1, timeout_ms);
        if (r < 0 && errno != EINTR) return errno;
        if (r == 0) return ETIMEDOUT;
        if (r > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (out.revents & POLLOUT) == 0)
            return EIO;
    }
    return 0;
}

void SerialPort::write(const unsigned char* data, std::size_t n)
{
    if (fd_ < 0) fail(EBADF, path_, "write on a closed port");
    const int err = write_all(fd_, data, n, write_timeout_ms_);
    if (err == 0) return;
    if (err == ETIMEDOUT) fail(err, path_, "write: the line takes no data");
    if (vanished(err) || err == EPIPE) fail(err, path_, "write: the line hung up");
    fail(err, path_, "write");
}

std::size_t SerialPort::read_now(unsigned char* buf, std::size_t cap)
{
    if (fd_ < 0) fail(EBADF, path_, "read on a closed port");
    hung_up_ = false;
    if (cap == 0) return 0;
    return take(buf, cap, -1);
}

std::size_t SerialPort::take(unsigned char* buf, std::size_t cap, int revents)
{
    for (;;) {
        const ssize_t n = ::read(fd_, buf, cap);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || vanished(errno)) {
            hung_up_ = true;
            hang_up_reason_ = n == 0 ? "end of file" : std::string("read: ") + std::strerror(errno);
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Nothing there after all: poll() tells a hang-up from a
            // spurious wake.
            if (revents < 0) return read(buf, cap, 0);
            hung_up_ = (revents & (POLLHUP | POLLERR)) != 0;
            if (hung_up_) hang_up_reason_ = (revents & POLLHUP) != 0 ? "POLLHUP" : "POLLERR";
            return 0;
        }
        fail(errno, path_, "read");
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
    if ((p.revents & POLLNVAL) != 0) {
        hung_up_ = true;
        hang_up_reason_ = "POLLNVAL";
        return 0;
    }
    return take(buf, cap, p.revents);
}
