// SPDX-License-Identifier: MIT
#include "round/settable_clock.h"

#include <atomic>

#include "round/clock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace veldrano {

namespace {
std::atomic<ClockSource*> g_source{nullptr};
}

void set_clock(ClockSource* source)
{
    g_source.store(source);
}

boost::posix_time::ptime local_now()
{
    ClockSource* s = g_source.load();
    return s != nullptr ? s->local_now() : boost::posix_time::second_clock::local_time();
}

std::time_t epoch_now()
{
    ClockSource* s = g_source.load();
    return s != nullptr ? s->epoch_now() : std::time(nullptr);
}

}  // namespace veldrano
