// SPDX-License-Identifier: MIT
#pragma once

#include <deque>
#include <vector>

#include "tools/transports/transport.h"

namespace tool {

/** A line in memory, for tests: what the test puts in is read, what is
 *  written is kept. */
class MemoryLine : public Transport {
public:
    explicit MemoryLine(std::string name = "memory") : name_(std::move(name)) {}

    /** Bytes for the next read. */
    void put(const std::vector<unsigned char>& bytes);
    /** Ends the input once what was put in is read. */
    void hang_up() { hang_up_ = true; }

    int fd() const override { return -1; }
    std::size_t read(unsigned char* buf, std::size_t cap) override;
    void write_all(const unsigned char* data, std::size_t n) override;
    bool ended() const override { return hang_up_ && input_.empty(); }
    bool end_is_failure() const override { return true; }
    const std::string& name() const override { return name_; }

    /** Everything written, in order. */
    std::vector<unsigned char> written;

private:
    std::string name_;
    std::deque<unsigned char> input_;
    bool hang_up_ = false;
};

}  // namespace tool
