// SPDX-License-Identifier: MIT
#pragma once

#include "host/standin/serial_port.h"
#include "tools/transports/transport.h"

namespace tool {

/** A serial port (or the slave end of a pseudo-terminal pair) in raw 8N1. */
class TtyTransport : public Transport {
public:
    /** Opens path at baud; throws as SerialPort::open does. */
    TtyTransport(const std::string& path, int baud);

    int fd() const override { return port_.fd(); }
    /** What has arrived; a read error ends the line (ended(), end_reason()
     *  saying what the port said) rather than throwing. */
    std::size_t read(unsigned char* buf, std::size_t cap) override;
    void write_all(const unsigned char* data, std::size_t n) override { port_.write(data, n); }
    bool ended() const override { return port_.hung_up() || !read_error_.empty(); }
    bool end_is_failure() const override { return true; }
    std::string end_reason() const override;
    const std::string& name() const override { return port_.path(); }

private:
    SerialPort port_;
    std::string read_error_;
};

}  // namespace tool
