// SPDX-License-Identifier: MIT
#include "host/serial_port.h"

#include <stdexcept>
#include <system_error>

// A port with no line behind it: open() always throws, written bytes are dropped and reads return
// 0 at once.
SerialPort::SerialPort() = default;
SerialPort::~SerialPort() { close(); }
// The rate is checked first: an unsupported one gives invalid_argument, any other the ENOSYS
// system_error.
void SerialPort::open(const std::string& path, int baud)
{
    (void)speed_for(baud);
    path_ = path;
    throw std::system_error(ENOSYS, std::generic_category(), path);
}
void SerialPort::close() { fd_ = -1; }
void SerialPort::write(const unsigned char*, std::size_t) {}
std::size_t SerialPort::read(unsigned char*, std::size_t, int) { return 0; }
speed_t SerialPort::speed_for(int baud)
{
    switch (baud) {
    case 9600: return B9600;
    default: throw std::invalid_argument("unsupported baud rate " + std::to_string(baud));
    }
}
