// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace tool {

/** What a run of a site tells the service manager through sd_notify(3),
 *  when it runs as a Type=notify service (NOTIFY_SOCKET set; without it
 *  nothing is sent and every call returns at once):
 *
 *    READY=1 with the first STATUS=, once the lines are opened and the
 *    history and the link are set up;
 *    STATUS=<lines up>/<lines> lines up, <N> records, last record <time>,
 *    when it changed, at most once a second;
 *    WATCHDOG=1 every half of the watchdog interval (WatchdogSec=), as long
 *    as the loop turns;
 *    STOPPING=1 once the run ends.
 *
 *  pass() is called from every pass of the loop with the time of the pass;
 *  it sends nothing, and makes no system call, unless something is due. */
class ServiceNotify {
public:
    using Clock = std::chrono::steady_clock;

    /** Reads NOTIFY_SOCKET and the watchdog's interval (sd_watchdog_enabled). */
    ServiceNotify();
    ~ServiceNotify();
    ServiceNotify(const ServiceNotify&) = delete;
    ServiceNotify& operator=(const ServiceNotify&) = delete;

    /** Whether the tool runs under a service manager that listens. */
    bool active() const { return active_; }
    /** Half the watchdog interval; zero without a watchdog. */
    Clock::duration watchdog_every() const { return watchdog_every_; }

    /** The counts of a pass; the time of the last record is worked out
     *  from the pass in which records grew. */
    struct State {
        std::size_t lines_up = 0;
        std::size_t lines = 0;
        std::uint64_t records = 0;
    };

    void ready(const State& s, Clock::time_point now);
    void pass(const State& s, Clock::time_point now)
    {
        if (!active_) return;
        if (s.records != records_) {
            records_ = s.records;
            last_record_ = now;
            has_record_ = true;
        }
        if (now >= next_due_) due(s, now);
    }
    /** STOPPING=1, once; also from the destructor. */
    void stopping();

    /** The STATUS= text of s, the last record at last (wall clock). */
    static std::string status_text(const State& s, bool has_record, std::time_t last);

private:
    void due(const State& s, Clock::time_point now);
    void send(const std::string& message);

    bool active_ = false;
    bool ready_ = false;
    bool stopped_ = false;
    Clock::duration watchdog_every_{0};
    Clock::time_point next_due_ = Clock::time_point::max();
    Clock::time_point next_watchdog_ = Clock::time_point::max();
    Clock::time_point next_status_ = Clock::time_point::max();
    std::uint64_t records_ = 0;
    bool has_record_ = false;
    Clock::time_point last_record_;  // the pass in which records grew last
    Clock::time_point walled_;       // the one last_wall_ was worked out for
    std::time_t last_wall_ = 0;
    std::string said_;  // the last STATUS= sent
};

}  // namespace tool
