// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "tools/events.h"
#include "tools/outputs/outage.h"

class HistoryStore;

namespace tool {

/** The history as an output: each stored record of a batch becomes a row,
 *  staged into one transaction, committed at the batch's end. A failure is
 *  told on standard error once as it starts (and once per new message
 *  while it lasts), its end once with how long it lasted and the records
 *  not stored meanwhile; the run goes on, its records still shown. */
class HistorySink : public EventSink {
public:
    using Clock = Outage::Clock;

    /** store: kept alive by the caller. */
    explicit HistorySink(HistoryStore& store) : store_(store) {}

    void on_record(const RecordEvent& e) override;
    void batch_end() override;

    /** The clock for how long a failure lasted (tests). */
    void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

    /** Whether a row could not be stored during the run. */
    bool failed() const { return not_stored_ > 0; }
    /** Rows not stored during the run: those of the batches that failed. */
    std::uint64_t not_stored() const { return not_stored_; }

private:
    void failure(const char* what, std::size_t rows);

    HistoryStore& store_;
    std::string time_text_;
    boost::posix_time::ptime time_of_text_;  // the time time_text_ gives
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    Outage outage_;
    std::uint64_t not_stored_ = 0;
    std::uint64_t outage_rows_ = 0;  // not stored in the outage under way
};

}  // namespace tool
