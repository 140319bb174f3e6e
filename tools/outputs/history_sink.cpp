// SPDX-License-Identifier: MIT
#include "tools/outputs/history_sink.h"

#include <iostream>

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
    try {
        store_.stage(e.data_id, e.data_type, time_text_, e.bytes.data(), e.bytes.size(),
                     e.line_name());
    } catch (const HistoryError& err) {
        failure(err.what());
    }
}

void HistorySink::batch_end()
{
    try {
        store_.commit();
    } catch (const HistoryError& err) {
        failure(err.what());
    }
}

void HistorySink::failure(const char* what)
{
    failed_ = true;
    // One line per kind of failure, not one per batch.
    if (told_.insert(what).second) log_line(LogLevel::kError, std::string("history: ") + what);
}

}  // namespace tool
