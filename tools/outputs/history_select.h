// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/events.h"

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

/** A request for the history chart of one unit: its parameters as the
 *  query gave them, empty for one not given. */
struct HistoryRequest {
    std::string data_id;
    std::string from, to;  // YYYY-MM-DDTHH:MM:SS, as local_time_seconds
};

/** What a history request is answered: the status and a JSON body. */
struct HistoryAnswer {
    int status = 200;
    std::string body;
};

/** {"error": what}, with the status it goes with. */
HistoryAnswer history_error(int status, const std::string& what);

/** The chart of a history request, read from the store at db: 400 for a
 *  data id or time that is none, 500 when the store cannot be read, else
 *  the unit's whole records with a time in the range (the newest 4000 of
 *  them) as labels, rows, alarm labels and alarms. names_of gives a data
 *  id's value names; with none every analog value is shown by number. */
HistoryAnswer answer_history(const std::string& db, const HistoryRequest& request,
                             const std::function<ValueNames(std::int32_t)>& names_of);

}  // namespace tool
