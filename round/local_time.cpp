// SPDX-License-Identifier: MIT
#include "round/local_time.h"

#include <boost/date_time/c_time.hpp>
#include <boost/date_time/posix_time/conversion.hpp>

namespace veldrano {

boost::posix_time::ptime local_time(std::time_t t)
{
    std::tm tm{};
    // Fills the caller's own tm, not a shared static one, so concurrent calls cannot overwrite
    // each other's result.
    boost::date_time::c_time::localtime(&t, &tm);
    return boost::posix_time::ptime_from_tm(tm);
}

}  // namespace veldrano
