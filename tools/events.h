// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "host/api/host_api.h"
#include "host/standin/frame.h"
#include "host/standin/line.h"
#include "tools/value_names.h"

namespace tool {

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
    bool stored = false;                 // the device stored it: a history row

    const std::string& line_name() const
    {
        static const std::string none;
        return line != nullptr ? *line : none;
    }

    /** The values the names give, in their order (scale_values): worked
     *  out once per record, as the services commit it, for every output;
     *  an event made by hand works them out when first asked. */
    const NamedValues& named() const
    {
        if (!named_ready_) scale();
        return named_;
    }
    /** Works named() out again from the bytes and names, in its room. */
    void scale() const
    {
        scale_values(bytes.data(), bytes.size(), values, named_);
        named_ready_ = true;
    }

private:
    mutable NamedValues named_;
    mutable bool named_ready_ = false;
};

struct AlarmPoint;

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
    AlarmPoint* point = nullptr;  // its state, kept by the services; null for none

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

/** A DeviceIoControl the tool carried out on a polled unit: the request,
 *  or its read-back (the request's code + 1) with the RTN of the unit's
 *  answer to the exchange between them. */
struct ControlEvent {
    std::int32_t data_id = 0;
    int code = 0;
    int result = 0;  // DeviceIoControl's
    bool has_out = false;
    std::int32_t out = 0;    // the four bytes written, when has_out
    bool read_back = false;  // the read-back, which carries the answer
    bool answered = false;   // the unit answered; rtn is its RTN
    int rtn = 0;
};

/** What became of a control message from the northbound link: refused
 *  (error, nothing carried out) or carried out (request and read-back). */
struct ControlResult {
    std::string data_id;  // the topic's, as sent
    Json::Value request;  // the message as given; its text when it was no JSON
    Json::Value id;       // the message's, null for none
    bool carried_out = false;
    ControlEvent request_event, read_back;
    std::string error;  // empty: the unit took it
    // What the statistics count it as: carried_out, or the kind of refusal
    // (busy, retained, duplicate, not_json, bad_request, ...).
    std::string reason;
};

/** A line's state as it changes: up, or down since a time, with the
 *  reopenings tried since and why it went down. */
struct LineStateEvent {
    const std::string* line = nullptr;  // the line's name
    std::string port;                   // its device, host:port or file
    bool up = true;
    boost::posix_time::ptime since;  // UTC: when it went down (or came back up)
    std::uint64_t retries = 0;       // reopenings tried since it went down
    std::string reason;              // down: what the port said
};

/** A unit that fell silent, or that answers again: one event per change. */
struct UnitHealthEvent {
    /** What changed: whether it answers, or whether its answers come late. */
    enum class Change { kAnswering, kLate };
    Change change = Change::kAnswering;
    std::int32_t data_id = 0;
    const std::string* line = nullptr;
    std::uint8_t adr = 0;
    bool answering = true;
    boost::posix_time::ptime since;  // UTC: when it changed
    std::string reason;              // silent: "address 2 did not answer", ...
    // Its answers come late (after the master asked again, or after the
    // answer time-out): how many since it began, how late the last was
    // (-1: not known), and in words.
    bool late = false;
    std::uint64_t late_answers = 0;
    std::int64_t lateness_ms = -1;
    std::string late_reason;
};

/** One address of a line as the run ends: what was heard at it and, for a
 *  unit, its rounds and why none completed. */
struct AddressReport {
    std::uint8_t adr = 0;
    standin::AddressCounts counts;
    bool has_unit = false;
    std::int32_t data_id = 0;
    std::uint64_t rounds = 0;
    std::uint64_t rounds_opened = 0;  // 0x43 heard, or 0x42 sent when polled
    bool polled = false;              // the line has the driver
    std::uint64_t timeouts = 0;       // polled: requests no answer came to in time
    std::string reason;               // no complete round: the likely cause
    std::string note;                 // 0x42 answers in another layout, answers missing
    // A unit silent as the run ends, after rounds: since when (UTC) and
    // why, as its unit event said.
    bool silent = false;
    boost::posix_time::ptime silent_since;
    std::string silent_reason;
};

/** One line as the run ends. */
struct LineReport {
    std::string name;
    yd::LineStats stats;
    std::vector<AddressReport> addresses;  // in order of address
    std::uint64_t outages = 0;             // times its port went down (a site's line)
    std::uint64_t down_ms = 0;             // how long it was down in all, to the end
};

/** The northbound link's counts as the run ends. */
struct LinkCounts {
    std::uint64_t published = 0, acked = 0, waiting = 0, lost = 0;
};

/** The history as the run ends. */
struct HistoryCounts {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;       // its pages in use and the WAL
    std::uint64_t pruned = 0;      // rows removed by the retention during the run
    std::uint64_t not_stored = 0;  // records whose rows could not be stored (a full disk)
};

/** The end of a run: the lines' counts summed, the lines, the records. */
struct SummaryEvent {
    yd::LineStats total;
    std::uint64_t rounds = 0;
    std::vector<LineReport> lines;
    std::string reason;  // no complete round at all: the likely cause
    bool has_link = false;
    LinkCounts link;
    bool has_history = false;
    HistoryCounts history;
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
    virtual void on_control(const ControlEvent&) {}
    virtual void on_summary(const SummaryEvent&) {}
    virtual void on_line_state(const LineStateEvent&) {}
    virtual void on_unit_health(const UnitHealthEvent&) {}
    /** The names a site gives a data id's values. */
    virtual void on_value_names(std::int32_t, const ValueNames&) {}
    /** The events handed over since the last call are all there is for now. */
    virtual void batch_end() {}
};

}  // namespace tool
