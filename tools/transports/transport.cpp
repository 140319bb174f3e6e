// SPDX-License-Identifier: MIT
#include "tools/transports/transport.h"

#include <poll.h>

#include <cerrno>
#include <system_error>

namespace tool {

// Waits for input on the lines, then reads each ready one once and passes its bytes on. The
// buffers are reused, so on_bytes must not call pump() or keep the pointer.
std::size_t pump(
    const std::vector<Transport*>& lines, int timeout_ms,
    const std::function<void(std::size_t, const unsigned char*, std::size_t)>& on_bytes,
    std::vector<std::size_t>* woke)
{
    // Kept: a wake-up allocates nothing.
    static thread_local std::vector<pollfd> fds;
    fds.clear();
    bool at_hand = false;
    for (Transport* t : lines) {
        fds.push_back({t->fd(), POLLIN, 0});
        // A line without a descriptor cannot wake poll, so while one has not ended the timeout is
        // 0.
        at_hand = at_hand || (t->fd() < 0 && !t->ended());
    }
    if (::poll(fds.data(), fds.size(), at_hand ? 0 : timeout_ms) < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "poll");
    // Big reads: a capture is read at the speed of the decoder behind it.
    static thread_local std::vector<unsigned char> buf(1 << 16);
    std::size_t total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Transport& t = *lines[i];
        // Any event counts, including a hang-up, so that the read can find the end. After EINTR
        // revents is still 0 and lines with descriptors are skipped.
        if (t.fd() >= 0 && fds[i].revents == 0) continue;
        if (woke != nullptr) woke->push_back(i);
        const std::size_t n = t.read(buf.data(), buf.size());
        if (n > 0) on_bytes(i, buf.data(), n);
        total += n;
    }
    return total;
}

}  // namespace tool
