// SPDX-License-Identifier: MIT
#include "round/clock.h"

#include "round/local_time.h"

namespace veldrano {

// Starts from the same std::time reading as epoch_now, so both have whole-second resolution.
boost::posix_time::ptime local_now()
{
    return local_time(std::time(nullptr));
}

std::time_t epoch_now()
{
    return std::time(nullptr);
}

}  // namespace veldrano
