// SPDX-License-Identifier: MIT
#include "round/settable_clock.h"

#include <atomic>

#include "round/clock.h"
#include "round/local_time.h"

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
    // Loaded once, so a set_clock(nullptr) between the test and the call cannot make s null. The
    // load does not keep the source alive.
    ClockSource* s = g_source.load();
    return s != nullptr ? s->local_now() : local_time(std::time(nullptr));
}

std::time_t epoch_now()
{
    ClockSource* s = g_source.load();
    return s != nullptr ? s->epoch_now() : std::time(nullptr);
}

}  // namespace veldrano
