// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

#include "host/api/host_api.h"
#include "host/standin/line.h"

namespace tool {

/** What the line report knows of one unit besides its line's counts. */
struct UnitView {
    std::uint8_t adr = 0;
    bool polled = false;         // under the driver (poll), else listened to
    bool has_df = false;         // as the device reads its settings
    std::uint64_t timeouts = 0;  // polled: requests that got no answer in time
};

/** The most likely reason, in one sentence, why no round of the unit
 *  completed on the line (named line_name). */
std::string no_round_reason(const standin::Line& line, const std::string& line_name,
                            const UnitView& unit);

/** A sentence when the unit's 0x42 answers are one byte longer than the
 *  layout its settings choose (rounds complete, with the values read a
 *  byte off); empty otherwise. */
std::string layout_note(const standin::Line& line, const UnitView& unit);

/** The summary members of an address: "commands" by CID2 ("0x42": n),
 *  "answers" by kind ({"to": "0x42", "rtn": 0, "info": 36, "count": n}),
 *  "other_answers" when kinds overflowed. */
void add_heard(Json::Value& address, const standin::AddressCounts& c);

/** {"not_hex": n, "bad_lchksum": n, …} of a line. */
Json::Value damage_json(const yd::DamageCounts& d);

/** The summary event as a short text for a person, lines ending in \n. */
std::string text_report(const Json::Value& summary);

}  // namespace tool
