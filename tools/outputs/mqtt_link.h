// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/standin/frame.h"
#include "tools/control/control_source.h"
#include "tools/events.h"
#include "tools/outputs/mqtt_options.h"

namespace tool {

/** The tool's northbound link: record events to <prefix>/<data id>/record
 *  (QoS 1, from the outbox, oldest first), alarm points and the values as
 *  retained topics, <prefix>/status online/offline with a last will, and
 *  with --mqtt-control a source of control requests.
 *
 *  Its parts: the topics and their payloads (MqttTopics), the control
 *  source (MqttControl) and the connection with its own thread
 *  (MqttConnection). The tool's thread hands over the events it released
 *  and its line statistics (tick), and wakes the connection once per
 *  batch; it never waits on the network. The connection's thread never
 *  calls into a device. */
class MqttLink : public EventSink, public ControlSource {
public:
    /** db: the history database, whose outbox the link empties; empty with
     *  --no-db, when records wait in memory. Throws BadInput for options the
     *  run cannot start with. */
    MqttLink(const MqttOptions& opt, const std::string& db, std::int32_t data_id);
    ~MqttLink() override;
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    /** A record whose history row is stored: its unit's state, published
     *  at the end of the batch; with --no-db it waits in memory for the
     *  broker. */
    void on_record(const RecordEvent& e) override;
    /** A raise or clear: the point's retained state, published for every
     *  change in the order of the changes. */
    void on_alarm_point(const AlarmPointEvent& e) override;
    /** A point seen for the first time: its retained state, and with
     *  --ha-discovery its config. */
    void on_first_point(const AlarmPointEvent& e) override;
    /** A unit that fell silent or answers again: its retained
     *  <prefix>/<data id>/availability (offline, online) and health. */
    void on_unit_health(const UnitHealthEvent& e) override;
    /** A line's state, retained at <prefix>/status/line/<line name>:
     *  every change goes out, in order. */
    void on_line_state(const LineStateEvent& e) override;
    void on_value_names(std::int32_t data_id, const ValueNames& names) override
    {
        set_value_names(data_id, names);
    }
    /** The state and discovery configs the batch changed, each once with
     *  its last payload; the connection's thread is woken for them and for
     *  the batch's records. */
    void batch_end() override;
    /** The line's counts, between exchanges. */
    void tick(const yd::LineStats& stats, std::uint64_t rounds);
    /** Waits up to drain for every record to be acknowledged, then says
     *  offline and disconnects. */
    void finish(std::chrono::milliseconds drain);
    /** The counts for the summary. */
    LinkCounts counts();

    /** A message taken from <prefix>/<data id>/control/set (--mqtt-control):
     *  its data id the topic level, as sent. */
    using ControlIn = tool::ControlIn;
    /** Up to most of the control messages that arrived, oldest first. The
     *  link holds a fixed number; one past them is answered "busy" by the
     *  connection's thread at once. */
    std::vector<ControlIn> take_control(std::size_t most) override;
    /** Publishes the result, with its "time", to <prefix>/<data id>/control/result,
     *  and counts it by its reason for the statistics. */
    void control_result(const ControlResult& result) override;

    /** The site's names of a data id's analog values: "values" in its
     *  records and state, the names and units of its discovery configs. */
    void set_value_names(std::int32_t data_id, const ValueNames& names);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace tool
