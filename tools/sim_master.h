// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "host/standin/frame.h"
#include "tools/sim_unit.h"

namespace tool {

/** A simulated master polling the units at its addresses in turn: 0x42,
 *  0x43, 0x44, 0x47 to each per cycle, each request waiting for its answer
 *  or the answer time-out, as a site's controller does. The scenario's
 *  master faults (noise, a request for an address with no unit) come
 *  before a cycle's first query. */
class SimMaster {
public:
    using Clock = std::chrono::steady_clock;

    struct Step {
        std::vector<unsigned char> bytes;
        bool wait = false;        // an answer is due
        bool ends_cycle = false;  // the cycle's last query
    };

    SimMaster(const UnitScenario& scenario, std::uint8_t ver, std::vector<std::uint8_t> adrs,
              std::chrono::milliseconds answer_timeout);

    /** Whether a request awaits its answer. */
    bool awaiting() const { return awaiting_; }
    /** The next bytes to put on the line; marks an answer due if it is a request. */
    Step next(Clock::time_point now);
    /** Bytes heard from the unit: a whole frame, good or damaged, ends the exchange. */
    void feed(const unsigned char* data, std::size_t n);
    /** Ends an exchange whose answer did not come in time; true if one did not. */
    bool check_timeout(Clock::time_point now);
    Clock::time_point deadline() const { return deadline_; }

    int cycle() const { return cycle_; }

private:
    void plan_cycle();

    const UnitScenario& sc_;
    std::uint8_t ver_;
    std::vector<std::uint8_t> adrs_;
    std::chrono::milliseconds timeout_;
    std::deque<Step> steps_;
    int cycle_ = -1;
    bool awaiting_ = false;
    Clock::time_point deadline_;
    yd::FrameDecoder decoder_{yd::FrameDecoder::kAnyAdr};
};

}  // namespace tool
