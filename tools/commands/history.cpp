// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "device/record.h"
#include "host/standin/history_store.h"
#include "tools/commands/commands.h"
#include "tools/errors.h"
#include "tools/json_events.h"

namespace tool {

namespace {

std::string csv_header()
{
    std::string h = "row,data_id,data_type,time,stamp";
    using namespace record_fields;
    for (std::size_t k = 0; k < kAnalog; ++k) h += ",analog" + std::to_string(k);
    for (std::size_t k = 0; k < kStatus; ++k) h += ",status" + std::to_string(k);
    for (std::size_t k = 0; k < kAlarms; ++k) h += ",alarm" + std::to_string(k);
    for (std::size_t k = 0; k < kParams; ++k) h += ",param" + std::to_string(k);
    return h + ",hex";
}

std::string csv_row(const HistoryRow& row, const Json::Value& f)
{
    std::string line = std::to_string(row.row_id) + "," + std::to_string(row.data_id) + "," +
                       std::to_string(row.data_type) + "," + row.time + ",";
    if (f.isMember("stamp")) {
        line += f["stamp"].asString();
        for (const char* name : {"analog", "status", "alarms", "params"})
            for (const auto& v : f[name]) line += "," + v.asString();
    } else {
        using namespace record_fields;
        line += std::string(kAnalog + kStatus + kAlarms + kParams, ',');
    }
    return line + "," + f["hex"].asString();
}

}  // namespace

int run_history(const HistoryOptions& opt, EventOutput& out)
{
    const std::string& db = opt.db;
    const bool csv = opt.csv;
    if (!opt.plot.file.empty()) check_picture_file(opt.plot.file);
    // Reading must not create an empty database where none was.
    if (::access(db.c_str(), R_OK) != 0)
        throw BadInput(db + ": cannot read the history: " + std::strerror(errno));
    std::vector<HistoryRow> rows;
    try {
        HistoryStore store(db, HistoryStore::Access::read);
        rows = store.rows();
    } catch (const HistoryError& e) {
        throw BadInput(e.what());
    }
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const HistoryRow& r) { return !opt.select.matches(r); }),
               rows.end());
    if (!opt.plot.file.empty()) {
        plot_history(rows, opt.plot);
        return kExitOk;
    }
    if (csv) out.write_line(csv_header());
    for (const HistoryRow& row : rows) {
        const Json::Value f = record_fields(row.record.data(), row.record.size());
        if (csv) {
            out.write_line(csv_row(row, f));
            continue;
        }
        Json::Value v = f;
        v["event"] = "history";
        v["row"] = Json::Int64(row.row_id);
        v["data_id"] = row.data_id;
        v["data_type"] = row.data_type;
        v["time"] = row.time;
        if (!row.line.empty()) v["line"] = row.line;
        out.write(v);
    }
    return kExitOk;
}

}  // namespace tool
