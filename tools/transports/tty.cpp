// SPDX-License-Identifier: MIT
#include "tools/transports/tty.h"

namespace tool {

TtyTransport::TtyTransport(const std::string& path, int baud)
{
    port_.open(path, baud);
}

std::size_t TtyTransport::read(unsigned char* buf, std::size_t cap)
{
    // pump() asks only once its poll() found the port readable.
    return port_.read_now(buf, cap);
}

}  // namespace tool
