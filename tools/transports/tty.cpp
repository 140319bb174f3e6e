// SPDX-License-Identifier: MIT
#include "tools/transports/tty.h"

#include <system_error>

namespace tool {

TtyTransport::TtyTransport(const std::string& path, int baud)
{
    port_.open(path, baud);
}

std::size_t TtyTransport::read(unsigned char* buf, std::size_t cap)
{
    if (!read_error_.empty()) return 0;
    // pump() asks only once its poll() found the port readable.
    try {
        return port_.read_now(buf, cap);
    } catch (const std::system_error& e) {
        read_error_ = e.what();
        return 0;
    }
}

std::string TtyTransport::end_reason() const
{
    if (!read_error_.empty()) return read_error_;
    return "the line hung up (" + port_.hang_up_reason() + ")";
}

}  // namespace tool
