// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "tools/transports/transport.h"

namespace tool {

/** A pseudo-terminal pair in raw mode: the master side non-blocking, the
 *  slave kept open so that the line never hangs up while a port on its
 *  name is closed and reopened. */
class PtyPair {
public:
    /** Throws std::system_error when no pseudo-terminal can be had. */
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return master_; }
    const std::string& slave_path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

/** Writes all n bytes to a non-blocking descriptor; while it is full,
 *  waits up to a second for room. Throws std::system_error. */
void write_all(int fd, const unsigned char* data, std::size_t n);

/** The master end of a pseudo-terminal pair, where a simulated peer (a
 *  master, the units) speaks to what reads the slave end. */
class PtyEnd : public Transport {
public:
    PtyEnd(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd() const override { return fd_; }
    /** What has arrived; 0 also while no slave is open. */
    std::size_t read(unsigned char* buf, std::size_t cap) override;
    void write_all(const unsigned char* data, std::size_t n) override
    {
        tool::write_all(fd_, data, n);
    }
    bool ended() const override { return false; }
    bool end_is_failure() const override { return false; }
    const std::string& name() const override { return name_; }

private:
    int fd_;
    std::string name_;
};

}  // namespace tool
