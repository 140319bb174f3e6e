// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/api/host_api.h"
#include "host/standin/line.h"
#include "host/standin/line_master.h"
#include "tools/events.h"
#include "tools/site.h"

namespace tool {

/** What the line report knows of one unit besides its line's counts. */
struct UnitView {
    std::uint8_t adr = 0;
    bool polled = false;              // under the driver (poll), else listened to
    bool has_df = false;              // as the device reads its settings
    std::uint64_t timeouts = 0;       // polled: requests that got no answer in time
    int baud = 0;                     // polled: the line's
    long long answer_timeout_ms = 0;  // polled: the master's
    long long longest_answer_ms = 0;  // the 0x42 answer's time on the wire
};

/** When a unit counts as silent, from the line's cycle: the driver asks
 *  each unit 0x42, 0x43, 0x44 and 0x47 in a cycle, and a site's master asks
 *  the same four in a round, one after the other.
 *  - Polled: a cycle's exchanges in a row, four, with no intact answer
 *    (time-outs, damaged answers, answers with an RTN not 0): at the
 *    answer time-out of 500 ms, two seconds or so. A unit answering one
 *    query of each cycle stays answering.
 *  - Listened: two rounds' commands for its address, eight, heard with no
 *    intact answer to any: the first round's may still be under way.
 *  Its first intact answer after that makes it answer again. */
struct HealthLimits {
    static constexpr std::uint64_t kCycleQueries = 4;
    static constexpr std::uint64_t kPolledMisses = kCycleQueries;
    static constexpr std::uint64_t kListenedCommands = 2 * kCycleQueries;
    /** A unit answers late from its first late answer (listened: withheld,
     *  polled: after the time-out) until two cycles' commands for it, eight,
     *  have gone by without one. */
    static constexpr std::uint64_t kOnTimeCommands = 2 * kCycleQueries;
};

/** Commands heard (listening) or sent (polling) at an address, of every CID2. */
std::uint64_t commands_heard(const standin::AddressCounts& c);

/** Answers with RTN 0 (intact) at an address, and those with another RTN. */
std::uint64_t intact_answers(const standin::AddressCounts& c);
std::uint64_t refused_answers(const standin::AddressCounts& c);

/** Why the unit at adr took no intact answer since the counts were since
 *  (zero counts: the whole run): "address 2 did not answer", or "address 1
 *  answered, every answer damaged (bad CHKSUM)" naming the kinds seen. */
std::string silence_reason(std::uint8_t adr, const standin::AddressCounts& now,
                           const standin::AddressCounts& since);

/** The most likely reason, in one sentence, why no round of the unit
 *  completed on the line (named line_name). */
std::string no_round_reason(const standin::Line& line, const std::string& line_name,
                            const UnitView& unit);

/** A sentence when the unit's 0x42 answers, which the device takes, are
 *  in another layout than its settings choose (rounds complete, with
 *  values read a byte off): which layout they fit (a DF byte before 18
 *  values, the polling driver's layout with its count byte) and what to
 *  set, or that they fit neither; empty otherwise. */
std::string layout_note(const standin::Line& line, const UnitView& unit);

/** Why the line withheld the address's late answers, in words: "2 late
 *  answers withheld: each answered 0x42 after the master had asked 0x43,
 *  and the 0x43 answer came next (the last 712 ms after its query)". */
std::string withheld_reason(const standin::AddressCounts& c);

/** A unit event in words: "silent: address 2 did not answer", "answering
 *  again", "answering late: …", "answering on time again after 3 late
 *  answers". */
std::string unit_health_text(const UnitHealthEvent& e);

/** Why a unit's answers count as late, in words, listened (withheld: the
 *  master asked again before they came) or polled (after the time-out). */
std::string late_reason(std::uint64_t answers, std::int64_t lateness_ms, bool polled,
                        long long answer_timeout_ms);

/** A sentence when the unit opened more rounds than it completed, by more
 *  than the one round a tap starting within a cycle or the run's end
 *  costs: "9 of 10 rounds lacked the 0x47 answer (1 answer to 10
 *  commands)"; empty when it completed none (the reason says why), or no
 *  answer to the round's queries is missing. */
std::string rounds_note(const standin::Line& line, const UnitView& unit, std::uint64_t opened,
                        std::uint64_t rounds);

/** A unit on a line, as the report needs it. */
struct UnitOnLine {
    const PMBusProtocol* dev = nullptr;
    bool has_df = false;
    std::uint64_t rounds = 0;  // records taken
    // Silent now: since when and why, as its unit event said.
    bool silent = false;
    boost::posix_time::ptime silent_since;
    std::string silent_reason;
};

/** The unit at adr as report_line explains it: master null when listened
 *  to, timeouts the master's for adr. */
UnitView unit_view(const LineSpec& spec, const standin::LineMaster* master, std::uint8_t adr,
                   bool has_df, std::uint64_t timeouts);

/** Adds a line's counts to total, the damaged frames by kind too. */
void add_stats(yd::LineStats& total, const yd::LineStats& s);

/** A line as the run ends: every address heard or with a unit, in order.
 *  master: the line's driver, null when listened to. explain: each unit
 *  with no complete round gets its reason. */
LineReport report_line(const LineSpec& spec, const standin::Line& line,
                       const standin::LineMaster* master, const std::vector<UnitOnLine>& units,
                       bool explain);

/** The run's summary of its lines: their counts summed and, when no round
 *  completed and explain, the first reason found (or that nothing was
 *  heard). */
SummaryEvent summarize(std::vector<LineReport> lines, std::uint64_t rounds, bool explain);

/** A unit silent as the run ends: "silent since 2026-12-18T11:30:26.512000Z:
 *  address 2 did not answer". */
std::string silence_text(const AddressReport& a);

/** The summary's reasons and notes as lines to tell a person:
 *  "<line>, address 1: no complete round: …", "<line>, address 2: silent
 *  since …". */
std::vector<std::string> findings(const SummaryEvent& summary);

}  // namespace tool
