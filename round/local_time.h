// SPDX-License-Identifier: MIT
#pragma once

#include <ctime>

#include <boost/date_time/posix_time/ptime.hpp>

namespace veldrano {

/** The local time of epoch second t in whole seconds: what localtime_r
 *  gives in the zone in force, as second_clock::local_time() makes it. A
 *  zone the host changes counts once tzset() has read it, as for
 *  localtime_r. Nothing is kept between calls: a host may change its zone
 *  from any thread, and the conversion takes glibc's own lock. */
boost::posix_time::ptime local_time(std::time_t t);

}  // namespace veldrano
