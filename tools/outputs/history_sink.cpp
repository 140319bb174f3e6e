// SPDX-License-Identifier: MIT
#include "tools/outputs/history_sink.h"

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/standin/history_store.h"
#include "tools/log.h"

namespace tool {

void HistorySink::on_record(const RecordEvent& e)
{
    if (!e.stored) return;
    // Boost's text costs more than the row; rounds of one second share it.
    if (time_text_.empty() || e.time.is_special() || e.time != time_of_text_) {
        time_text_ = boost::posix_time::to_iso_extended_string(e.time);
        time_of_text_ = e.time;
    }
    // A failure drops the rows staged so far with this one.
    const std::size_t staged = store_.staged();
    try {
        store_.stage(e.data_id, e.data_type, time_text_, e.bytes.data(), e.bytes.size(),
                     e.line_name());
    } catch (const HistoryError& err) {
        failure(err.what(), staged + 1);
    }
}

void HistorySink::batch_end()
{
    const std::size_t staged = store_.staged();
    try {
        store_.commit();
    } catch (const HistoryError& err) {
        failure(err.what(), staged);
        return;
    }
    // Only a commit of rows shows the history stores again.
    if (staged == 0) return;
    if (const auto lasted = outage_.worked(now_())) {
        log_line(LogLevel::kInfo, "history: " + store_.path() + ": storing again after " +
                                      Outage::seconds(*lasted) + " s, " +
                                      std::to_string(outage_rows_) + " records not stored");
        outage_rows_ = 0;
    }
}

void HistorySink::failure(const char* what, std::size_t rows)
{
    not_stored_ += rows;
    outage_rows_ += rows;
    // One line as the failure starts, not one per batch.
    if (outage_.failed(now_(), what)) log_line(LogLevel::kError, std::string("history: ") + what);
}

}  // namespace tool
