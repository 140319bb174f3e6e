// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "host/api/host_api.h"

namespace tool {

/** A name a site gives one of a unit's 18 analog values: the value shown
 *  is the raw one times scale, in unit. */
struct ValueName {
    unsigned index = 0;  // 0..17
    std::string name;
    std::string unit;
    double scale = 1;
};
using ValueNames = std::vector<ValueName>;

/** A unit's record as the device handed it over (SendSP). */
struct RecordEvent {
    int data_type = 0;
    std::int32_t data_id = 0;
    const std::string* line = nullptr;  // null: a device the services were not told of
    std::vector<unsigned char> bytes;   // 130 for a unit data record
    /** The history row's time (the unit's local clock), not_a_date_time
     *  until the device stores the row. */
    boost::posix_time::ptime time;
    const ValueNames* values = nullptr;  // the site's names, null or empty for none

    const std::string& line_name() const
    {
        static const std::string none;
        return line != nullptr ? *line : none;
    }
};

/** An alarm point as the device evaluated it (CheckThresholdBool). */
struct AlarmPointEvent {
    enum class Change { kNone, kRaise, kClear };
    std::int32_t data_id = 0;
    const std::string* line = nullptr;
    int level = 0;
    std::string key, alarm_id, text, detail;
    bool active = false;
    unsigned index = 0;
    Change change = Change::kNone;

    /** "raise", "clear", null for none. */
    const char* change_name() const
    {
        return change == Change::kRaise ? "raise" : change == Change::kClear ? "clear" : nullptr;
    }
};

/** An analog value's report (CheckAOReport). */
struct AoReportEvent {
    std::int32_t data_id = 0;
    const std::string* line = nullptr;
    std::string signal_id;
    float value = 0;
};

/** Where the tool's events go once committed: standard output as JSON Lines
 *  or text, the northbound link. The services call a sink on the tool's
 *  thread, in the order the events were made; a batch of events ends with
 *  batch_end(). */
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void on_record(const RecordEvent&) {}
    /** A raise or clear, or with --points all a point as it stands. */
    virtual void on_alarm_point(const AlarmPointEvent&) {}
    /** A point the device evaluates for the first time, shown or not. */
    virtual void on_first_point(const AlarmPointEvent&) {}
    virtual void on_ao_report(const AoReportEvent&) {}
    /** An event the tool makes as a value: control results, the summary. */
    virtual void on_value(const Json::Value&) {}
    /** The names a site gives a data id's values. */
    virtual void on_value_names(std::int32_t, const ValueNames&) {}
    /** The events handed over since the last call are all there is for now. */
    virtual void batch_end() {}
};

}  // namespace tool
