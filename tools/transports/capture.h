// SPDX-License-Identifier: MIT
#pragma once

#include "tools/transports/transport.h"

namespace tool {

/** A capture of a line, every byte as it was heard: a file, or standard
 *  input for "-". Read only; its end is the end of the line. A file is
 *  always at hand; a pipe or terminal is waited for in the poll loop, so
 *  that a capture arriving slowly shows its rounds as they come and an
 *  interrupt ends the run while it waits. */
class CaptureTransport : public Transport {
public:
    /** Throws BadInput naming the file when it cannot be read. */
    explicit CaptureTransport(const std::string& path);
    ~CaptureTransport() override;
    CaptureTransport(const CaptureTransport&) = delete;
    CaptureTransport& operator=(const CaptureTransport&) = delete;

    int fd() const override { return stream_ ? fd_ : -1; }
    std::size_t read(unsigned char* buf, std::size_t cap) override;
    /** A capture takes nothing: throws std::logic_error. */
    void write_all(const unsigned char* data, std::size_t n) override;
    bool ended() const override { return ended_; }
    bool end_is_failure() const override { return false; }
    bool live() const override { return false; }
    const std::string& name() const override { return name_; }

private:
    int fd_;
    bool owned_;
    bool ended_ = false;
    bool stream_ = false;  // not a regular file
    std::string name_;
};

}  // namespace tool
