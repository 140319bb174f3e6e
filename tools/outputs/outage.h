// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace tool {

/** A write that fails for a while and works again (a full disk), on the
 *  caller's clock: each failure said once as it starts (and a new
 *  message within it), its end said once with how long it lasted, and
 *  the next try held back after each failure, 1 s doubling to 30 s. */
class Outage {
public:
    using Clock = std::chrono::steady_clock;

    explicit Outage(Clock::duration first = std::chrono::seconds(1),
                    Clock::duration most = std::chrono::seconds(30))
        : first_(first), most_(most)
    {
    }

    bool failing() const { return failing_; }
    /** Whether to try now: always when working, else once the back-off is over. */
    bool due(Clock::time_point now) const { return !failing_ || now >= retry_at_; }
    /** The next try while failing. */
    Clock::time_point retry_at() const { return retry_at_; }

    /** A try failed with what: true when it is to be said (the outage's
     *  first failure, or a message not said in it yet). */
    bool failed(Clock::time_point now, const std::string& what);
    /** A try worked: how long the outage lasted when this ends one (to be
     *  said), else nothing. */
    std::optional<Clock::duration> worked(Clock::time_point now);

    /** A duration as the lines say it: seconds with one decimal, "12.3". */
    static std::string seconds(Clock::duration d);

private:
    Clock::duration first_, most_;
    Clock::duration wait_{};
    bool failing_ = false;
    Clock::time_point since_{}, retry_at_{};
    std::set<std::string> said_;
};

}  // namespace tool
