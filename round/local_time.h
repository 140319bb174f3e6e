// SPDX-License-Identifier: MIT
#pragma once

#include <ctime>

#include <boost/date_time/posix_time/ptime.hpp>

namespace veldrano {

/** The local time of epoch second t in whole seconds: what localtime_r
 *  gives in the zone in force, as second_clock::local_time() makes it.
 *  Each thread keeps its last answer and gives it again for the same
 *  second in the same zone; one second has one offset, so a summer-time
 *  change never falls inside what is kept.
 *
 *  The zone is the text of TZ (or its absence) and what tzset() left in
 *  tzname, timezone and daylight. A TZ text the thread has not read before
 *  is taken up with tzset() first: a zone the host sets counts from the
 *  next read, before the host's own tzset() too. With TZ unset, a changed
 *  /etc/localtime counts once tzset() has read it again, as for
 *  localtime_r, but a second already kept is given again until it ends if
 *  the new zone's tzname, timezone and daylight are the old ones. */
boost::posix_time::ptime local_time(std::time_t t);

}  // namespace veldrano
