// SPDX-License-Identifier: MIT
#pragma once

#include <ctime>

#include <boost/date_time/posix_time/ptime.hpp>

namespace veldrano {

/** The device's clock: the local time in whole seconds, for round times
 *  and the age of the data, and the seconds since the epoch, for the
 *  analog report period. The plug-in reads the system clock; programs that
 *  build the devices in (tests, benchmarks) link a clock they can set
 *  (round/settable_clock.h) in its place. */
boost::posix_time::ptime local_now();
std::time_t epoch_now();

}  // namespace veldrano
