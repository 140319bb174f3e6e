// SPDX-License-Identifier: MIT
#pragma once

#include "tools/transports/transport.h"

namespace tool {

/** A capture of a line, every byte as it was heard: a file, or standard
 *  input for "-". Read only; its end is the end of the line. */
class CaptureTransport : public Transport {
public:
    /** Throws BadInput naming the file when it cannot be read. */
    explicit CaptureTransport(const std::string& path);
    ~CaptureTransport() override;
    CaptureTransport(const CaptureTransport&) = delete;
    CaptureTransport& operator=(const CaptureTransport&) = delete;

    int fd() const override { return -1; }
    std::size_t read(unsigned char* buf, std::size_t cap) override;
    /** A capture takes nothing: throws std::logic_error. */
    void write_all(const unsigned char* data, std::size_t n) override;
    bool ended() const override { return ended_; }
    bool end_is_failure() const override { return false; }
    const std::string& name() const override { return name_; }

private:
    int fd_;
    bool owned_;
    bool ended_ = false;
    std::string name_;
};

}  // namespace tool
