// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "device/record.h"
#include "host/standin/history_store.h"
#include "tools/commands/commands.h"
#include "tools/commands/common_options.h"
#include "tools/errors.h"
#include "tools/json_events.h"

namespace tool {

namespace {

// Reads the stored records of a history database and writes them as CSV or JSON events, or hands
// them to the plot. The subcommand's run settles the database path and copies only the filters
// that were given into the selection; run_history then loads the rows, drops those that do not
// match and sends the rest one way or the other. The CSV header and the CSV rows are built by
// separate functions, so a change to the columns has to be made in both.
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

// f is what record_fields made of the row's bytes. Its "stamp" member serves as the sign that the
// record was decoded; hex is read in both cases.
std::string csv_row(const HistoryRow& row, const Json::Value& f)
{
    std::string line = std::to_string(row.row_id) + "," + std::to_string(row.data_id) + "," +
                       std::to_string(row.data_type) + "," + row.time + ",";
    if (f.isMember("stamp")) {
        line += f["stamp"].asString();
        // These names are the keys in f, and their order has to stay that of the header's column
        // groups.
        for (const char* name : {"analog", "status", "alarms", "params"})
            for (const auto& v : f[name]) line += "," + v.asString();
    } else {
        using namespace record_fields;
        // Keeps hex in its own column when there are no values: the stamp stays empty and each
        // missing value adds one comma. With counts of 2, 1, 1 and 1 this appends five commas,
        // hence five empty cells, and the comma before hex follows.
        line += std::string(kAnalog + kStatus + kAlarms + kParams, ',');
    }
    return line + "," + f["hex"].asString();
}

}  // namespace

// Expects opt.db to be filled in already. Input that cannot be used is thrown as BadInput; a
// selection that matches nothing is no error and gives just the CSV header, or no output at all in
// JSON.
int run_history(const HistoryOptions& opt, EventOutput& out)
{
    const std::string& db = opt.db;
    const bool csv = opt.csv;
    // Comes first, so that a refused picture name ends the run before the database is touched.
    if (!opt.plot.file.empty()) check_picture_file(opt.plot.file);
    // Reading must not create an empty database where none was.
    if (::access(db.c_str(), R_OK) != 0)
        throw BadInput(db + ": cannot read the history: " + std::strerror(errno));
    std::vector<HistoryRow> rows;
    // The store lives only inside this block, so it is closed before any output is written; rows
    // is declared outside to survive it.
    try {
        HistoryStore store(db, HistoryStore::Access::read);
        rows = store.rows();
    } catch (const HistoryError& e) {
        throw BadInput(e.what());
    }
    // The filters are applied here and not by the store, so the whole history is in memory for a
    // moment. remove_if keeps the remaining rows in their order.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const HistoryRow& r) { return !opt.select.matches(r); }),
               rows.end());
    // A plot replaces the listing: nothing goes to out, and --csv has no effect.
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
        // Copies the decoded fields and adds the row's own columns afterwards, so on an equal key
        // the column wins.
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

Command add_history(CLI::App& app)
{
    // The filters are parsed into plain fields here and moved to opt.select later, only if given.
    // The 0 in data_id is therefore no filter by itself, while an explicit --data-id 0 selects id
    // 0.
    struct Given {
        HistoryOptions opt;
        std::string workdir;
        std::int32_t data_id = 0;
        std::string line;
        std::string from, to;
    };
    auto g = std::make_shared<Given>();
    auto* sub = app.add_subcommand("history", "the stored records, decoded");
    auto* db = sub->add_option("--db", g->opt.db,
                               std::string("the history database (default: ") + kDefaultDb + ")");
    sub->add_option("--workdir", g->workdir,
                    "the working folder the history was written in (default: the current "
                    "one)");
    sub->add_flag("--csv", g->opt.csv, "CSV instead of JSON Lines");
    auto* plot = sub->add_option(
        "--plot", g->opt.plot.file,
        "draw the records into FILE.svg or FILE.png with gnuplot instead: per data id the "
        "analog values over time, and under them one bar per alarm point (alarm byte index) "
        "while its byte in the record is non-zero (the history keeps records, not alarm "
        "events, so the points are derived from the bytes); needs gnuplot, Debian package "
        "gnuplot-nox");
    auto* data_id = sub->add_option("--data-id", g->data_id, "only the records of this data id");
    auto* line = sub->add_option("--line", g->line, "only the records of this line (its name)");
    auto* from = sub->add_option("--from", g->from,
                                 "only records stamped at or after this local time, "
                                 "YYYY-MM-DDTHH:MM:SS (the unit's clock)");
    auto* to = sub->add_option("--to", g->to,
                               "only records stamped at or before this local time, "
                               "YYYY-MM-DDTHH:MM:SS");
    // The delimiter splits one argument, so "0,3,5" gives three values, and the range check
    // applies to each. Without --plot, CLI11 refuses the option.
    sub->add_option("--values", g->opt.plot.values,
                    "with --plot, the analog values to draw by index 0..17, e.g. 0,3,5 "
                    "(default: all 18)")
        ->delimiter(',')
        ->check(CLI::Range(0, 17))
        ->needs(plot);
    return {sub, false, [g, db, data_id, line, from, to](EventOutput& out, ConsoleDrain&) {
                // count() and not an empty string decides whether the default applies. With
                // --workdir the default becomes an absolute path below that folder; without it, a
                // bare name in the current one.
                HistoryOptions& opt = g->opt;
                // Where the writers put it: a name given is taken from the folder the
                // tool started in, the default is in the working folder.
                if (db->count() == 0)
                    opt.db = g->workdir.empty()
                                 ? "veldrano-history.db"
                                 : absolute_path(g->workdir) + "/veldrano-history.db";
                if (data_id->count() > 0) opt.select.data_id = g->data_id;
                if (line->count() > 0) opt.select.line = g->line;
                // The option's name goes along as the label for the value being converted.
                if (from->count() > 0) opt.select.from = local_time_seconds(g->from, "--from");
                if (to->count() > 0) opt.select.to = local_time_seconds(g->to, "--to");
                // run_history tells a plot from a listing by an empty plot.file, so this relies on
                // absolute_path leaving an empty name empty.
                opt.plot.file = absolute_path(opt.plot.file);
                return run_history(opt, out);
            }};
}

}  // namespace tool
