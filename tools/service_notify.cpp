// SPDX-License-Identifier: MIT
#include "tools/service_notify.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#if VELDRANO_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace tool {

namespace {
// Reports a run's state to the service manager at a pace set by stored deadlines. ready must come
// first: until then next_due_ stays at its maximum and pass does not reach due. due sends what has
// come round and sets next_due_ to the earlier of the status and watchdog deadlines, so a pass
// needs one time comparison. After stopping, no further status or watchdog message goes out.
constexpr std::chrono::seconds kStatusEvery{1};
}  // namespace

ServiceNotify::ServiceNotify()
{
#if VELDRANO_HAVE_SYSTEMD
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && *socket != 0;
    if (!active_) return;
    std::uint64_t usec = 0;
    // An interval of 30 s arrives as 30000000 microseconds and gives a message every 15 s, which
    // leaves room for a late pass.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdog_every_ = std::chrono::microseconds(usec / 2);
#endif
}

ServiceNotify::~ServiceNotify()
{
    // A run that never got as far as ready sends nothing here, and one already stopped does not
    // repeat it.
    if (ready_) stopping();
}

std::string ServiceNotify::status_text(const State& s, bool has_record, std::time_t last)
{
    std::string text = std::to_string(s.lines_up) + "/" + std::to_string(s.lines) + " lines up, " +
                       std::to_string(s.records) + " records";
    if (has_record) {
        std::tm tm{};
        char when[32];
        if (::localtime_r(&last, &tm) != nullptr &&
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm) > 0)
            text += std::string(", last record ") + when;
    }
    return text;
}

void ServiceNotify::ready(const State& s, Clock::time_point now)
{
    if (!active_ || ready_) return;
    ready_ = true;
    records_ = s.records;
    said_ = status_text(s, false, 0);
    send("READY=1\nSTATUS=" + said_);
    next_status_ = now + kStatusEvery;
    // The first pass feeds the watchdog.
    if (watchdog_every_.count() > 0) next_watchdog_ = now;
    next_due_ = std::min(next_status_, next_watchdog_);
}

void ServiceNotify::due(const State& s, Clock::time_point now)
{
    if (stopped_) {
        next_due_ = Clock::time_point::max();
        return;
    }
    // Without a watchdog the deadline stays at its maximum, so this is not reached.
    if (now >= next_watchdog_) {
        send("WATCHDOG=1");
        next_watchdog_ = now + watchdog_every_;
    }
    if (now >= next_status_) {
        // The wall time of the last record, worked out once for each record
        // pass, so that the text stays the same while no record comes.
        if (has_record_ && last_record_ != walled_) {
            walled_ = last_record_;
            const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - last_record_);
            // The steady clock has no calendar time, so the record's age is taken off the current
            // wall time: 3 s ago at 1000 gives 997.
            last_wall_ = std::time(nullptr) - static_cast<std::time_t>(ago.count());
        }
        std::string text = status_text(s, has_record_, last_wall_);
        if (text != said_) {
            send("STATUS=" + text);
            said_ = std::move(text);
        }
        // Moves on even when the text was unchanged, so it is built at most once a second.
        next_status_ = now + kStatusEvery;
    }
    next_due_ = std::min(next_status_, next_watchdog_);
}

void ServiceNotify::stopping()
{
    if (!active_ || stopped_) return;
    stopped_ = true;
    next_due_ = Clock::time_point::max();
    send("STOPPING=1");
}

void ServiceNotify::send(const std::string& message)
{
#if VELDRANO_HAVE_SYSTEMD
    // A manager that went away is no reason to stop the run.
    (void)sd_notify(0, message.c_str());
#else
    (void)message;
#endif
}

}  // namespace tool
