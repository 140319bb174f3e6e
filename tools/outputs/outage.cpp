// SPDX-License-Identifier: MIT
#include "tools/outputs/outage.h"

#include <algorithm>
#include <cstdio>

namespace tool {

// Tracks one outage at a time: failed opens or extends it and sets the next retry time, worked
// closes it and returns its length.
bool Outage::failed(Clock::time_point now, const std::string& what)
{
    if (!failing_) {
        failing_ = true;
        since_ = now;
        wait_ = first_;
        said_.clear();
    } else {
        // With the default limits the waits run 1, 2, 4, 8, 16 and then 30 s, as 32 is capped.
        wait_ = std::min(wait_ * 2, most_);
    }
    retry_at_ = now + wait_;
    return said_.insert(what).second;
}

std::optional<Outage::Clock::duration> Outage::worked(Clock::time_point now)
{
    if (!failing_) return std::nullopt;
    failing_ = false;
    said_.clear();
    return now - since_;
}

std::string Outage::seconds(Clock::duration d)
{
    const double s = std::chrono::duration<double>(d).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::max(0.0, s));
    return buf;
}

}  // namespace tool
