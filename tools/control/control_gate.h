// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "tools/control/control_source.h"
#include "tools/control/device_control.h"
#include "tools/log.h"

namespace tool {

/** What a control request passes before it is carried out, and what is
 *  said of those refused: the request read, a retained one refused, the
 *  ids carried out lately per data id (one seen again is a request
 *  delivered again), the requests waiting per unit, and a bound on the
 *  refusals said per second. The session's thread only. */
class ControlGate {
public:
    using Clock = std::chrono::steady_clock;
    using Tell = std::function<void(const std::string& line, LogLevel level)>;

    /** Requests taken per pass, so that a flood never holds the line up:
     *  what is left waits in the source, which answers busy past its own
     *  bound. */
    static constexpr std::size_t kPerPass = 8;

    explicit ControlGate(Tell tell) : tell_(std::move(tell)) {}

    /** The request of in, read; throws BadInput with result.reason set to
     *  the kind of refusal, result.request and id set once it is read. */
    ControlMessage read(const ControlIn& in, ControlResult& result) const;
    /** Whether the request's id is new for its unit and the unit has room
     *  for it; throws BadInput with result.reason set, else counts it as
     *  waiting and keeps its id. */
    void admit(ControlResult& result, Clock::time_point now);
    /** The unit's request admitted is over. */
    void done(const std::string& data_id) { --pending_of_[data_id]; }
    /** The result of a request refused for why (with the message as its
     *  text when it was not read), said within the bound, else counted. */
    void refused(const ControlIn& in, ControlResult& result, const std::string& why,
                 Clock::time_point now);

    /** The result of a request carried out: the request and its read-back,
     *  and the error when the driver or the unit did not take it. */
    static ControlResult outcome(ControlResult result, const ControlEvent& request,
                                 const ControlEvent& read_back);

private:
    void say(const std::string& line, Clock::time_point now);

    Tell tell_;
    std::map<std::string, std::size_t> pending_of_;
    std::map<std::string, std::deque<std::pair<std::string, Clock::time_point>>> ids_seen_;
    Clock::time_point said_since_;
    int said_ = 0;
    std::uint64_t unsaid_ = 0;
};

}  // namespace tool
