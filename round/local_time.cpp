// SPDX-License-Identifier: MIT
#include "round/local_time.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <boost/date_time/c_time.hpp>
#include <boost/date_time/posix_time/conversion.hpp>

namespace veldrano {

namespace {

using boost::posix_time::ptime;

static_assert(std::is_trivially_copyable_v<ptime>, "a kept local time is copied as bytes");

/** A thread's last conversion: the second, the zone it was made in and
 *  its local time. Zero-initialised and trivially destructible, so the
 *  thread-local needs neither a guard nor a destructor. */
struct Conversion {
    std::time_t epoch;
    const char* names[2];  // tzname
    long west;             // timezone: seconds west of UTC
    int summer;            // daylight
    bool valid;
    bool zone_set;  // TZ was set
    char zone[64];  // and this was its text
    alignas(ptime) unsigned char local[sizeof(ptime)];
};

thread_local Conversion t_last;

bool same_zone_text(const Conversion& c, const char* tz)
{
    if (!c.valid) return false;
    if (tz == nullptr) return !c.zone_set;
    return c.zone_set && std::strcmp(c.zone, tz) == 0;
}

bool same_zone_state(const Conversion& c)
{
    return c.names[0] == tzname[0] && c.names[1] == tzname[1] && c.west == timezone &&
           c.summer == daylight;
}

/** What second_clock::local_time() does with the second it reads. */
ptime convert(std::time_t t)
{
    std::tm tm{};
    boost::date_time::c_time::localtime(&t, &tm);
    return boost::posix_time::ptime_from_tm(tm);
}

}  // namespace

ptime local_time(std::time_t t)
{
    Conversion& c = t_last;
    const char* tz = std::getenv("TZ");
    const bool same_text = same_zone_text(c, tz);
    if (same_text && c.epoch == t && same_zone_state(c)) {
        ptime kept;
        std::memcpy(static_cast<void*>(&kept), c.local, sizeof kept);
        return kept;
    }
    c.valid = false;
    // A text too long to keep is converted every time, as before.
    if (tz != nullptr && std::strlen(tz) >= sizeof c.zone) return convert(t);
    if (!same_text) ::tzset();
    c.zone_set = tz != nullptr;
    if (tz != nullptr) std::strcpy(c.zone, tz);
    // The zone's state before the conversion: a tzset() in between makes
    // the next read convert again.
    c.names[0] = tzname[0];
    c.names[1] = tzname[1];
    c.west = timezone;
    c.summer = daylight;
    const ptime local = convert(t);
    c.epoch = t;
    std::memcpy(c.local, static_cast<const void*>(&local), sizeof local);
    c.valid = true;
    return local;
}

}  // namespace veldrano
