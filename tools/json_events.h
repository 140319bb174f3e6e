// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/api/host_api.h"
#include "tools/events.h"

namespace tool {

/** JSON Lines on one descriptor, one compact object per line. Lines gather
 *  in a buffer written in large blocks by flush() (and whenever it passes
 *  kBlock); on a terminal every line is written as it is made. */
class EventOutput {
public:
    static constexpr std::size_t kBlock = 64 * 1024;

    explicit EventOutput(int fd);
    ~EventOutput();
    EventOutput(const EventOutput&) = delete;
    EventOutput& operator=(const EventOutput&) = delete;

    /** Whether the run's events are to be shown as text (TextSink), not
     *  JSON; what is written is written as given either way. */
    void set_text(bool text) { text_ = text; }
    bool is_text() const { return text_; }
    /** Whether the descriptor is a terminal, where the events show the run
     *  as it goes. */
    bool is_terminal() const { return per_line_; }
    /** Adds the object and an end of line. */
    void write(const Json::Value& event);
    /** Adds one line of text and an end of line. */
    void write_line(const std::string& line);
    /** Adds whole lines of text, each with its end of line. */
    void write_lines(const char* text, std::size_t n);
    /** Writes what is buffered; throws std::system_error when the
     *  descriptor cannot take it. Once the run is interrupted, a pipe that
     *  takes no more is given room once (twice its size, where the system
     *  allows it), so the line under way, the lines after it and the
     *  summary wait there whole for a reader that reads later; output the
     *  descriptor still does not take within 200 ms is dropped, so a reader
     *  that stopped reading cannot hold the tool. */
    void flush();
    /** Adds the object's line to a buffer of the caller's instead. */
    void write_to(std::string& to, const Json::Value& event);
    /** The compact text of a value, without end of line. */
    std::string text(const Json::Value& value) const;

private:
    void line_done();
    // What of n bytes the descriptor took before it failed.
    std::size_t write_some(const char* p, std::size_t n);
    void write_out(const char* p, std::size_t n);
    // Interrupted: whether the descriptor takes output now or soon.
    bool takes_output_interrupted();

    class Appender;
    int fd_;
    bool per_line_;
    std::string buf_;
    std::unique_ptr<Appender> appender_;
    std::unique_ptr<std::ostream> stream_;
    std::unique_ptr<Json::StreamWriter> writer_;
    bool text_ = false;
    bool abandoned_ = false;  // interrupted with output nobody took
    bool grown_ = false;      // the pipe was given room for the last lines
};

/** The fields of a 130-byte unit data record: "hex", "analog" (18 signed
 *  values), "status" (9), "alarms" (35), "params" (33), "stamp" (7 bytes as
 *  hex) and "time" (the stamp decoded, null when it is no date). A record
 *  of another length gets "hex" only. */
Json::Value record_fields(const unsigned char* data, std::size_t n);

/** {"event":"record","data_type":…,"data_id":…, and the record's fields};
 *  with names, "values": [{"index", "name", "unit", "value"}] in their
 *  order. */
Json::Value record_event(int data_type, std::int32_t data_id, const unsigned char* data,
                         std::size_t n, const ValueNames* names = nullptr);
/** The same with the values already scaled (scale_values): "values" when
 *  there are any. */
Json::Value record_event(int data_type, std::int32_t data_id, const unsigned char* data,
                         std::size_t n, const NamedValues& values);

/** The record event's text, as EventOutput writes record_event(), with its
 *  end of line, added to a buffer; one writer for the run, which allocates
 *  nothing once the buffer has grown to a batch. */
class RecordWriter {
public:
    RecordWriter();
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    /** What the northbound link adds to a record event: its "seq", its
     *  "run" when it has one, and as "time" the history row's in UTC
     *  ("2026-12-18T03:30:26Z"; null when empty) in place of the stamp's. */
    struct Delivery {
        std::int64_t seq = 0;
        std::string_view run;
        std::string_view time;
    };

    /** A record event's text, as jsoncpp writes record_event() with its
     *  "line" (none when empty), and its end of line; with delivery the
     *  link's payload instead, without an end of line. */
    void append(std::string& out, int data_type, std::int32_t data_id, const std::string& line,
                const unsigned char* data, std::size_t n, const ValueNames* names = nullptr,
                const Delivery* delivery = nullptr);
    /** The same with the values already scaled (scale_values). */
    void append(std::string& out, int data_type, std::int32_t data_id, const std::string& line,
                const unsigned char* data, std::size_t n, const NamedValues& values,
                const Delivery* delivery = nullptr);
    /** An alarm_point event's text, as jsoncpp writes it; false, and
     *  nothing added, when a text holds a control character (jsoncpp's
     *  escapes of those are its own). change: null for none. */
    bool alarm_point(std::string& out, int level, const std::string& key,
                     const std::string& alarm_id, const std::string& text,
                     const std::string& detail, bool active, unsigned index, const char* change,
                     std::int32_t data_id, const std::string& line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/** The JSON of events as jsoncpp writes them: the alarm point's and the
 *  report's with "data_id", and "line" for a device the services know. */
Json::Value event_value(const AlarmPointEvent& e);
Json::Value event_value(const AoReportEvent& e);
/** record_event() with its "line" (none when empty). */
Json::Value event_value(const RecordEvent& e);
/** {"event":"control","code","result","out","data_id"}, the read-back's
 *  with "rtn" (null: no answer) and "rtn_text". */
Json::Value event_value(const ControlEvent& e);
/** A control message's result as the link publishes it, without its time:
 *  "request", "id", what was carried out, "ok" and "error". */
Json::Value event_value(const ControlResult& r);
/** {"event":"line","line","port","state":"up"|"down","since","retries"},
 *  a line down with its "reason". */
Json::Value event_value(const LineStateEvent& e);
/** {"event":"summary", the counts summed, "rounds", "lines" with their
 *  addresses, "reason", "mqtt"}. */
Json::Value event_value(const SummaryEvent& e);
/** {"event":"unit","adr":…,"answering":…,"data_id":…,"line":…,"since":…,
 *  "reason":… when silent}. */
Json::Value event_value(const UnitHealthEvent& e);

/** The events as JSON Lines on the output: records and alarm points by
 *  RecordWriter, the rest by jsoncpp; a batch goes out in one piece. */
class JsonSink : public EventSink {
public:
    explicit JsonSink(EventOutput& out) : out_(out) {}
    void on_record(const RecordEvent& e) override;
    void on_alarm_point(const AlarmPointEvent& e) override;
    void on_ao_report(const AoReportEvent& e) override;
    void on_control(const ControlEvent& e) override;
    void on_summary(const SummaryEvent& e) override;
    void on_unit_health(const UnitHealthEvent& e) override;
    void on_line_state(const LineStateEvent& e) override;
    void batch_end() override;

private:
    EventOutput& out_;
    RecordWriter writer_;
    std::string batch_;
};

}  // namespace tool
