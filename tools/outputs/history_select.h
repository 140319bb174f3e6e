// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HistoryRow;

namespace tool {

/** A record's completion stamp (year high, year low, month, day, hour,
 *  minute, second) as seconds since 1970 on the unit's own clock, counted
 *  as if that clock were UTC; nothing for a record of another length or a
 *  stamp that is no time. */
std::optional<std::int64_t> record_seconds(const std::vector<unsigned char>& record);

/** YYYY-MM-DDTHH:MM:SS, a local time, counted as record_seconds counts a
 *  stamp. Throws BadInput naming the option when it is no such time. */
std::int64_t local_time_seconds(const std::string& text, const std::string& option);

/** Which stored rows a history command shows. */
struct HistorySelection {
    std::optional<std::int32_t> data_id;
    std::optional<std::string> line;
    std::optional<std::int64_t> from;  // inclusive, as local_time_seconds
    std::optional<std::int64_t> to;    // inclusive
    /** With from or to, a row whose stamp is no time is left out. */
    bool matches(const HistoryRow& row) const;
};

}  // namespace tool
