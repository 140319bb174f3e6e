// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <termios.h>

#include <json/value.h>

#include "host/api/host_api.h"

/** A baud rate from settings or a command line: a JSON number or a text of
 *  digits, one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200.
 *  Anything else throws std::invalid_argument, "<key>: not a baud rate:
 *  <value>; use one of 1200, …". */
HOST_API int parse_baud(const Json::Value& v, const std::string& key);

/** The port is held by another SerialPort, here or in another process:
 *  what() is "<path>: in use by <name> (pid <pid>)", or "<path>: in use by
 *  another process" when the holder cannot be found. */
class HOST_API PortInUse : public std::runtime_error {
public:
    PortInUse(const std::string& path, int holder);
    /** The holder's pid, 0 when unknown. */
    int holder() const { return holder_; }

private:
    int holder_;
};

/** Writes all n bytes to a descriptor, blocking or not: while it is full,
 *  waits up to timeout_ms for room. 0 once every byte is written, else the
 *  errno of the failure: ETIMEDOUT when no room came, EIO when the other
 *  end hung up. The one write loop of the host and its tool. */
HOST_API int write_all(int fd, const void* data, std::size_t n, int timeout_ms);

/** A tty in raw 8N1 mode, non-blocking, read and written with poll(). The
 *  port is held exclusively while open: TIOCEXCL on the tty and an flock()
 *  on the descriptor. */
class HOST_API SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /** Opens path at baud: 8N1, raw, CLOCAL|CREAD, no flow control,
     *  non-blocking, exclusive. Throws std::invalid_argument for a baud
     *  speed_for does not know, PortInUse when another open holds the port,
     *  and std::system_error, its what() naming path, when the tty cannot be
     *  opened or set up. A port already open is closed first. */
    void open(const std::string& path, int baud);
    /** Closes the tty, releasing it for the next open; harmless when
     *  closed. */
    void close();
    bool is_open() const { return fd_ >= 0; }
    /** The descriptor, -1 when closed. */
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    /** Writes all n bytes, waiting with poll() while the tty's output is
     *  full. Throws std::system_error naming the path on failure, when the
     *  port is closed, when the line hung up (what() says "the line hung
     *  up") and (ETIMEDOUT) when the line takes no byte for
     *  write_timeout_ms, so a stalled line cannot hang the caller. */
    void write(const unsigned char* data, std::size_t n);
    /** How long write() waits for the line to take a byte; default 5000. */
    void set_write_timeout(int ms) { write_timeout_ms_ = ms; }
    /** Reads what has arrived, up to cap bytes, waiting up to timeout_ms
     *  (0: do not wait, negative: wait indefinitely) for the first byte.
     *  Returns 0 on time-out and also, at once, when the line hung up: a
     *  pseudo-terminal whose peer closed, a device that vanished (a USB
     *  adapter unplugged: read() fails with EIO, ENXIO or ENODEV, or poll()
     *  reports POLLHUP, POLLERR or POLLNVAL). hung_up() tells the two apart;
     *  a hung-up port stays so until it is reopened. Throws
     *  std::system_error naming the path on any other error. */
    std::size_t read(unsigned char* buf, std::size_t cap, int timeout_ms);
    /** read() without its own wait, for a caller whose poll() found the
     *  port readable: one read(2), and a poll() only when it finds nothing. */
    std::size_t read_now(unsigned char* buf, std::size_t cap);
    /** Whether the last read() saw the line hang up. */
    bool hung_up() const { return hung_up_; }
    /** What the port said when it hung up: "read: Input/output error",
     *  "end of file", "POLLHUP", ...; empty while it has not. */
    const std::string& hang_up_reason() const { return hang_up_reason_; }

    /** The termios speed of a baud rate from 1200 to 115200; throws
     *  std::invalid_argument for any other number. */
    static speed_t speed_for(int baud);

private:
    // One read(2) of what has arrived. revents: what poll() said, -1 when
    // it was not asked.
    std::size_t take(unsigned char* buf, std::size_t cap, int revents);

    int fd_ = -1;
    bool hung_up_ = false;
    std::string hang_up_reason_;
    int write_timeout_ms_ = 5000;
    std::string path_;
};
