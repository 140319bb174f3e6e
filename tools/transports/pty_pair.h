// SPDX-License-Identifier: MIT
#pragma once

#include <string>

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

}  // namespace tool
