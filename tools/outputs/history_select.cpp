// SPDX-License-Identifier: MIT
#include "tools/outputs/history_select.h"

#include <cstdio>

#include <boost/date_time/gregorian/gregorian.hpp>

#include "host/standin/history_store.h"
#include "tools/errors.h"
#include "tools/record_view.h"

namespace tool {

namespace {

// Turns clock fields into seconds since 1970 and picks stored rows by them. Record stamps and
// typed times both pass through seconds_of(), which applies no time zone, so the two can be
// compared directly. matches() relies on that for its range.
std::optional<std::int64_t> seconds_of(int y, int mo, int d, int h, int mi, int s)
{
    if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
    // Boost's date constructor throws for a day that does not exist, such as 30 February; that
    // becomes no value.
    try {
        const boost::gregorian::date day(static_cast<unsigned short>(y),
                                         static_cast<unsigned short>(mo),
                                         static_cast<unsigned short>(d));
        const std::int64_t days = (day - boost::gregorian::date(1970, 1, 1)).days();
        // 1970-01-02T00:00:01 gives 1 * 86400 + 1 = 86401.
        return days * 86400 + h * 3600 + mi * 60 + s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::int64_t> record_seconds(const std::vector<unsigned char>& record)
{
    if (!RecordView::is_record(record.size())) return std::nullopt;
    const RecordBytes t = RecordView(record.data()).stamp();
    // The year is high byte first: 0x07, 0xE8 gives 2024.
    return seconds_of(t[0] << 8 | t[1], t[2], t[3], t[4], t[5], t[6]);
}

std::int64_t local_time_seconds(const std::string& text, const std::string& option)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
        6)
        throw BadInput(option + ": not YYYY-MM-DDTHH:MM:SS: " + text);
    const auto t = seconds_of(y, mo, d, h, mi, s);
    if (!t) throw BadInput(option + ": no such time: " + text);
    return *t;
}

bool HistorySelection::matches(const HistoryRow& row) const
{
    if (data_id && row.data_id != *data_id) return false;
    if (line && row.line != *line) return false;
    // Without a range the stamp is not read, so a row with an unusable stamp still matches here.
    if (!from && !to) return true;
    const auto t = record_seconds(row.record);
    if (!t) return false;
    return (!from || *t >= *from) && (!to || *t <= *to);
}

}  // namespace tool
