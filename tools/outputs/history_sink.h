// SPDX-License-Identifier: MIT
#pragma once

#include <set>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "tools/events.h"

class HistoryStore;

namespace tool {

/** The history as an output: each stored record of a batch becomes a row,
 *  staged into one transaction, committed at the batch's end. A failure is
 *  told on standard error once per kind and kept for failed(); the run goes
 *  on, its records still shown. */
class HistorySink : public EventSink {
public:
    /** store: kept alive by the caller. */
    explicit HistorySink(HistoryStore& store) : store_(store) {}

    void on_record(const RecordEvent& e) override;
    void batch_end() override;

    /** Whether a row could not be stored during the run. */
    bool failed() const { return failed_; }

private:
    void failure(const char* what);

    HistoryStore& store_;
    std::string time_text_;
    boost::posix_time::ptime time_of_text_;  // the time time_text_ gives
    bool failed_ = false;
    std::set<std::string> told_;
};

}  // namespace tool
