// SPDX-License-Identifier: MIT
#pragma once

#include <thread>

namespace tool {

/** The plug-in's console lines (descriptor 1) on their way to standard
 *  error, or to a file of their own (--plugin-log), which descriptor 1 then
 *  is. The plug-in flushes a line every round: one write(2) each. When
 *  standard error is a terminal, a thread shows each distinct line once
 *  and counts its repeats (LineCollapser), so the progress line stays in
 *  view. Otherwise descriptor 1 is a pipe of 1 MiB that a thread of the
 *  tool drains in large reads, a pause between them, so that a round's
 *  write lands in the pipe's buffer without waking anyone; each distinct
 *  line goes on to standard error once, and its repeats are counted there
 *  once a minute and at the end. The lines themselves, every one, are in
 *  --plugin-log. The thread touches descriptors only, never a device. */
class ConsoleDrain {
public:
    /** Points descriptor 1 at standard error, through the pipe when it
     *  pays; at log_fd instead when it is not -1 (the drain takes it). */
    explicit ConsoleDrain(int log_fd = -1);
    /** stop(). */
    ~ConsoleDrain();
    ConsoleDrain(const ConsoleDrain&) = delete;
    ConsoleDrain& operator=(const ConsoleDrain&) = delete;

    /** False when descriptor 1 could not be set up. */
    bool ok() const { return ok_; }
    /** Passes on every line written so far and points descriptor 1 at
     *  standard error itself. */
    void stop();

private:
    bool ok_ = false;
    int read_fd_ = -1;
    std::thread thread_;
};

}  // namespace tool
