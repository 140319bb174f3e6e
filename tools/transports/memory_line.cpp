// SPDX-License-Identifier: MIT
#include "tools/transports/memory_line.h"

#include <algorithm>

namespace tool {

// Queues bytes at the back of a deque and reads them from the front, at most cap at a time; writes
// go to a separate vector and never come back as input.
void MemoryLine::put(const std::vector<unsigned char>& bytes)
{
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

std::size_t MemoryLine::read(unsigned char* buf, std::size_t cap)
{
    const std::size_t n = std::min(cap, input_.size());
    std::copy_n(input_.begin(), n, buf);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void MemoryLine::write_all(const unsigned char* data, std::size_t n)
{
    written.insert(written.end(), data, data + n);
}

}  // namespace tool
