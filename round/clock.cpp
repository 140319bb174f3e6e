// SPDX-License-Identifier: MIT
#include "round/clock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace veldrano {

boost::posix_time::ptime local_now()
{
    return boost::posix_time::second_clock::local_time();
}

std::time_t epoch_now()
{
    return std::time(nullptr);
}

}  // namespace veldrano
