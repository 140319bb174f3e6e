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

/** The most likely reason, in one sentence, why no round of the unit
 *  completed on the line (named line_name). */
std::string no_round_reason(const standin::Line& line, const std::string& line_name,
                            const UnitView& unit);

/** A sentence when the unit's 0x42 answers are one byte longer than the
 *  layout its settings choose (rounds complete, with the values read a
 *  byte off); empty otherwise. */
std::string layout_note(const standin::Line& line, const UnitView& unit);

/** A unit on a line, as the report needs it. */
struct UnitOnLine {
    const PMBusProtocol* dev = nullptr;
    bool has_df = false;
    std::uint64_t rounds = 0;  // records taken
};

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

/** The summary's reasons and notes as lines to tell a person:
 *  "<line>, address 1: no complete round: …". */
std::vector<std::string> findings(const SummaryEvent& summary);

}  // namespace tool
