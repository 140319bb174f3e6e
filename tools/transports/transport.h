// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tool {

/** How the bytes of one line move: a serial port (tty), the end of a
 *  pseudo-terminal pair, a capture file or standard input, or a line in
 *  memory for tests. Reads never wait; pump() waits for all of them. */
class Transport {
public:
    virtual ~Transport() = default;

    /** The descriptor pump() waits on for input; -1 for a transport whose
     *  input is always at hand (a file, memory). */
    virtual int fd() const = 0;
    /** What has arrived, up to cap bytes; 0 when nothing has. Throws
     *  std::system_error naming the line on a read error. */
    virtual std::size_t read(unsigned char* buf, std::size_t cap) = 0;
    /** Puts all n bytes on the line. Throws std::system_error naming the
     *  line when it cannot. */
    virtual void write_all(const unsigned char* data, std::size_t n) = 0;
    /** Whether the input has ended: the end of a file, or a line that hung
     *  up or vanished. */
    virtual bool ended() const = 0;
    /** Whether the end of the input is a failure (a port) rather than the
     *  normal end of a capture. */
    virtual bool end_is_failure() const = 0;
    /** Why the input ended, as the port said it, for a line that ended. */
    virtual std::string end_reason() const { return "the line hung up or the device is gone"; }
    /** Whether bytes arrive as they are heard, so that their time of
     *  arrival is theirs: a port, a pseudo-terminal, memory; not a capture. */
    virtual bool live() const { return true; }
    /** The line's name in messages: the port, the file, "stdin". */
    virtual const std::string& name() const = 0;
};

/** Waits up to timeout_ms (0: not at all) until one of the transports has
 *  input, then hands on_bytes(index, data, n) what each has, once. Returns
 *  the number of bytes handed over. A transport without a descriptor is
 *  read without waiting. woke, when given, gets the indexes of the
 *  transports read, those that hung up or ended among them. */
std::size_t pump(
    const std::vector<Transport*>& lines, int timeout_ms,
    const std::function<void(std::size_t, const unsigned char*, std::size_t)>& on_bytes,
    std::vector<std::size_t>* woke = nullptr);

}  // namespace tool
