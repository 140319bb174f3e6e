// SPDX-License-Identifier: MIT
#include "tools/console_drain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include "tools/log.h"
#include "tools/text_output.h"

namespace tool {

namespace {

constexpr std::chrono::minutes kCountsEvery{1};

void write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // standard error is gone: the lines are dropped
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

ConsoleDrain::ConsoleDrain(int log_fd)
{
    if (log_fd >= 0) {
        ok_ = ::dup2(log_fd, 1) >= 0;
        ::close(log_fd);
        return;
    }
    int fds[2] = {-1, -1};
    const bool terminal = ::isatty(2) == 1;
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ok_ = ::dup2(2, 1) >= 0;
        return;
    }
    // 1 MiB is what an unprivileged process may ask for; the default 64 KiB
    // holds a few thousand lines, also enough.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    if (::dup2(fds[1], 1) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ok_ = ::dup2(2, 1) >= 0;
        return;
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
    ok_ = true;
    thread_ = std::thread([fd = read_fd_, terminal] {
        std::vector<char> buf(1 << 20);
        // Each distinct line once. On a terminal its repeats are counted to
        // the end; to a log (the journal) they are counted once a minute.
        LineCollapser lines;
        using Clock = std::chrono::steady_clock;
        auto next_counts = Clock::now() + kCountsEvery;
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const std::string rest = for_stderr(LogLevel::kInfo, lines.finish());
                write_all(2, rest.data(), rest.size());
                return;
            }
            std::string shown = lines.feed(buf.data(), static_cast<std::size_t>(n));
            if (!terminal && Clock::now() >= next_counts) {
                shown += lines.counts(" in the last minute");
                next_counts = Clock::now() + kCountsEvery;
            }
            // To the journal each line with its level, the plug-in's at info.
            if (!terminal) shown = for_stderr(LogLevel::kInfo, shown);
            write_all(2, shown.data(), shown.size());
            if (terminal) continue;
            // While this sleeps, a round's write only copies into the pipe.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

ConsoleDrain::~ConsoleDrain()
{
    stop();
}

void ConsoleDrain::stop()
{
    if (read_fd_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    // Standard error takes descriptor 1 over: the pipe's last writer is
    // closed and the thread reads to its end.
    ::dup2(2, 1);
    thread_.join();
    ::close(read_fd_);
    read_fd_ = -1;
}

}  // namespace tool
