// SPDX-License-Identifier: MIT
#include "tools/outputs/history_select.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/date_time/gregorian/gregorian.hpp>

#include "host/standin/history_store.h"
#include "tools/errors.h"
#include "tools/record_view.h"
#include "tools/value_names.h"

namespace tool {

namespace {

// A chart shows at most this many records of the range asked for.
constexpr std::size_t kMaxChartRows = 4000;

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;
// A chart's column: the analog value's index and the scale it is shown by.
using Column = ValueName;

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

namespace {

/** The selection a history request asks for, or the 400 that refuses it. */
std::optional<HistoryAnswer> selection_of(const HistoryRequest& request, HistorySelection& sel)
{
    try {
        const std::string& id = request.data_id;
        std::size_t used = 0;
        sel.data_id = std::stoi(id, &used);
        if (used != id.size()) throw std::invalid_argument(id);
    } catch (const std::exception&) {
        return history_error(400, "data_id: not a number");
    }
    try {
        if (!request.from.empty()) sel.from = local_time_seconds(request.from, "from");
        if (!request.to.empty()) sel.to = local_time_seconds(request.to, "to");
    } catch (const BadInput& e) {
        return history_error(400, e.what());
    }
    return std::nullopt;
}

/** Keeps of the rows those a chart draws: selected, whole records with a
 *  time, the newest kMaxChartRows. */
void keep_charted(std::vector<HistoryRow>& rows, const HistorySelection& sel)
{
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const HistoryRow& r) {
                                  return !sel.matches(r) ||
                                         !RecordView::is_record(r.record.size()) ||
                                         !record_seconds(r.record);
                              }),
               rows.end());
    // The newest rows when the range holds more than a chart shows.
    if (rows.size() > kMaxChartRows) rows.erase(rows.begin(), rows.end() - kMaxChartRows);
}

/** The alarm bytes non-zero in any of the rows, in order. */
std::vector<unsigned> alarm_bytes_of(const std::vector<HistoryRow>& rows)
{
    std::vector<unsigned> alarm_bytes;
    for (const HistoryRow& r : rows) {
        const RecordBytes a = RecordView(r.record.data()).alarms();
        for (unsigned k = 0; k < a.size; ++k)
            if (a[k] != 0 &&
                std::find(alarm_bytes.begin(), alarm_bytes.end(), k) == alarm_bytes.end())
                alarm_bytes.push_back(k);
    }
    std::sort(alarm_bytes.begin(), alarm_bytes.end());
    return alarm_bytes;
}

/** "labels": the names of the analog values named ("name (unit)"), or with
 *  none every analog value by number; the columns they head. */
std::vector<Column> write_labels(JsonWriter& w, const ValueNames& names)
{
    w.Key("labels");
    w.StartArray();
    std::vector<Column> shown;
    if (names.empty())
        for (unsigned k = 0; k < RecordView::kAnalog; ++k) {
            const std::string l = default_value_name(k);
            w.String(l.c_str());
            shown.push_back({k, "", "", 1.0});
        }
    for (const ValueName& n : names) {
        if (n.index >= RecordView::kAnalog) continue;
        const std::string l = n.unit.empty() ? n.name : n.name + " (" + n.unit + ")";
        w.String(l.data(), static_cast<rapidjson::SizeType>(l.size()));
        shown.push_back({n.index, "", "", n.scale});
    }
    w.EndArray();
    return shown;
}

/** "rows": per row its time and the columns' scaled values. */
void write_rows(JsonWriter& w, const std::vector<HistoryRow>& rows,
                const std::vector<Column>& shown)
{
    w.Key("rows");
    w.StartArray();
    for (const HistoryRow& r : rows) {
        const RecordView v(r.record.data());
        w.StartArray();
        w.Int64(*record_seconds(r.record));
        for (const Column& c : shown) w.Double(scaled_value(c, v.analog(c.index)));
        w.EndArray();
    }
    w.EndArray();
}

/** "alarm_labels" and "alarms": per row its time and 1 while the alarm
 *  byte is non-zero, 0 else. */
void write_alarms(JsonWriter& w, const std::vector<HistoryRow>& rows)
{
    const std::vector<unsigned> alarm_bytes = alarm_bytes_of(rows);
    w.Key("alarm_labels");
    w.StartArray();
    for (unsigned k : alarm_bytes) w.String(("alarm byte " + std::to_string(k)).c_str());
    w.EndArray();
    w.Key("alarms");
    w.StartArray();
    for (const HistoryRow& r : rows) {
        const RecordBytes a = RecordView(r.record.data()).alarms();
        w.StartArray();
        w.Int64(*record_seconds(r.record));
        for (unsigned k : alarm_bytes) w.Int(a[k] != 0 ? 1 : 0);
        w.EndArray();
    }
    w.EndArray();
}

}  // namespace

HistoryAnswer history_error(int status, const std::string& what)
{
    rapidjson::StringBuffer b;
    JsonWriter w(b);
    w.StartObject();
    w.Key("error");
    w.String(what.data(), static_cast<rapidjson::SizeType>(what.size()));
    w.EndObject();
    return {status, std::string(b.GetString(), b.GetSize())};
}

HistoryAnswer answer_history(const std::string& db, const HistoryRequest& request,
                             const std::function<ValueNames(std::int32_t)>& names_of)
{
    HistorySelection sel;
    if (auto refused = selection_of(request, sel)) return *refused;
    std::vector<HistoryRow> rows;
    try {
        HistoryStore store(db, HistoryStore::Access::read);
        rows = store.rows();
    } catch (const std::exception& e) {
        return history_error(500, e.what());
    }
    keep_charted(rows, sel);
    const ValueNames names = names_of(*sel.data_id);
    rapidjson::StringBuffer b;
    JsonWriter w(b);
    w.StartObject();
    w.Key("data_id");
    w.Int(*sel.data_id);
    const std::vector<Column> shown = write_labels(w, names);
    write_rows(w, rows, shown);
    write_alarms(w, rows);
    w.EndObject();
    return {200, std::string(b.GetString(), b.GetSize())};
}

}  // namespace tool
