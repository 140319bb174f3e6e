// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/standin/frame.h"
#include "tools/unit_answers.h"

namespace tool {

/** A planned misbehaviour of the simulated site in one poll cycle. */
struct Fault {
    int cycle = 0;
    // noise, other_adr (the master); bad_chksum, bad_lchksum, bad_rtn, silent, late (the unit)
    std::string kind;
    unsigned char query = 0;  // the CID2 whose answer the unit's faults spoil, 0: every one
    std::uint8_t adr = 0;     // the unit's faults: the unit at this address, 0: every one
    int until = 0;            // the last cycle it lasts (cycle when less), -1: to the end
};

/** The simulated unit's behaviour, built in or read from a JSON file:
 *
 *    {"analog": [18 base values], "drift": 5,
 *     "status": [9 bytes], "params": [33 bytes],
 *     "alarms": {"0": [0, 2, 0], "8": [0, 1]},
 *     "has_df": false,
 *     "refuse": {"0x49": 6},
 *     "faults": [{"cycle": 2, "kind": "bad_chksum", "query": "0x44"},
 *                {"cycle": 0, "until": -1, "kind": "silent", "adr": 2},
 *                {"cycle": 3, "kind": "late", "query": "0x42", "adr": 2}]}
 *
 *  A late answer comes after the master's time-out, once it asked its next
 *  query, and that query's own answer right after it.
 *
 *  Every member is optional. The analog values wander at random (the seed)
 *  up to drift from their base; each "alarms" entry gives an alarm byte the
 *  values it takes in successive poll cycles, over and over. Cycles count
 *  from 0, one per 0x42 query. A fault lasts from its cycle to until (the
 *  same cycle when not given, -1 to the end), for the answers to query (all
 *  when not given) of the unit at adr (every unit when not given):
 *  bad_chksum spoils the CHKSUM, bad_lchksum the LENGTH's checksum, bad_rtn
 *  answers RTN 0x02 with no INFO, silent answers nothing. */
struct UnitScenario {
    std::array<int, 18> analog{
        {245, 552, 182, 601, 318, 2205, 2198, 2210, 52, 49, 51, 500, 230, 240, 350, 150, 0, 12}};
    int drift = 5;
    std::array<std::uint8_t, 9> status{{1, 1, 0, 1, 0, 0, 1, 0, 0}};
    std::array<std::uint8_t, 33> params{};
    std::map<int, std::vector<int>> alarms{{0, {0, 2, 0}}, {8, {0, 1}}};
    bool has_df = false;
    /** Commands the unit refuses, by CID2: the RTN of its answer, no INFO. */
    std::map<unsigned char, unsigned char> refuse;
    std::vector<Fault> faults;

    UnitScenario();
    /** Throws BadInput naming the file and what is wrong. */
    static UnitScenario load(const std::string& path);
    /** The fault of this kind planned for the cycle (and query, and the
     *  unit at adr), if any. */
    const Fault* fault(int cycle, const std::string& kind, unsigned char query = 0,
                       std::uint8_t adr = 0) const;
};

/** A simulated air-conditioning unit (CID1 0x60): answers 0x42, 0x43, 0x44
 *  and 0x47 with values that move from cycle to cycle, 0x45, 0x49 and 0x4E
 *  with RTN 0, any other command with RTN 0x04; stays silent for another
 *  address and for damaged requests. */
class SimUnit {
public:
    SimUnit(UnitScenario scenario, AnalogLayout layout, std::uint8_t ver, std::uint8_t adr,
            std::uint32_t seed);

    /** The encoded answer to one decoded request; empty for silence. */
    std::vector<unsigned char> answer(const unsigned char* decoded, std::size_t size);
    /** Bytes from the line; reply gets the answer to each request. */
    void feed(const unsigned char* data, std::size_t n,
              const std::function<void(const std::vector<unsigned char>&)>& reply);

    int cycle() const { return cycle_; }
    /** The INFO of the last 0x49 and 0x4E requests and the last 0x45 command byte. */
    std::vector<unsigned char> last_parameter, last_time;
    int last_control = -1;

private:
    void next_cycle();
    std::vector<unsigned char> info_for(unsigned char cid2) const;

    UnitScenario sc_;
    AnalogLayout layout_;
    std::uint8_t ver_, adr_;
    std::mt19937 rng_;
    int cycle_ = -1;
    std::array<int, 18> offset_{};
    std::vector<unsigned char> late_;  // an answer held back until the next request
    yd::FrameDecoder decoder_;
};

/** Serves the units on a tty descriptor (non-blocking) until stop is set or
 *  the line hangs up: each answers the requests for its own address. */
void serve_units(int fd, std::vector<SimUnit>& units, const std::atomic<bool>& stop);

}  // namespace tool
