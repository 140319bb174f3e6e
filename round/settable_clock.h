// SPDX-License-Identifier: MIT
#pragma once

#include <ctime>

#include <boost/date_time/posix_time/ptime.hpp>

namespace veldrano {

/** Where a settable clock reads the time; a test implements it. */
class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual boost::posix_time::ptime local_now() = 0;
    virtual std::time_t epoch_now() = 0;
};

/** Makes local_now() and epoch_now() read source, or the system clock
 *  again for null. The source must outlive its use. Only in programs that
 *  link the settable clock in place of the system one: never in the
 *  shipped plug-in. */
void set_clock(ClockSource* source);

}  // namespace veldrano
