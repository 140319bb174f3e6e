// SPDX-License-Identifier: MIT
#include "tools/transports/tty.h"

namespace tool {

TtyTransport::TtyTransport(const std::string& path, int baud)
{
    port_.open(path, baud);
}

std::size_t TtyTransport::read(unsigned char* buf, std::size_t cap)
{
    return port_.read(buf, cap, 0);
}

}  // namespace tool
