// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/events.h"
#include "tools/outputs/mqtt_options.h"
#include "tools/outputs/mqtt_outbox.h"

namespace tool {

/** One topic level from a name or an id the device gives: '/', '+' and
 *  '#' made '_', "_" for none. */
std::string mqtt_level(std::string s);
/** This machine's name, "localhost" without one. */
std::string mqtt_host_name();
/** The time now in UTC, "2026-12-18T03:30:26Z". */
std::string mqtt_utc_now();

/** A message handed to the connection's thread to publish (QoS 1). */
struct MqttOutgoing {
    std::string topic;
    std::string payload;
    bool retain = true;
};

/** What the link publishes where: the units' retained state, alarm
 *  points, availability and health, the lines' state, the Home Assistant
 *  discovery configs; the messages waiting for the connection's thread.
 *
 *  Threads: the tool's thread hands events over; the connection's thread
 *  takes what waits (take_out) and, connected again, every retained topic
 *  as it stands (resync). One mutex holds it all. */
class MqttTopics {
public:
    /** Throws BadInput for a prefix that is no topic to publish under. */
    explicit MqttTopics(const MqttOptions& opt);

    const std::string& prefix() const { return prefix_; }
    /** <prefix>/<data id>/<rest>. */
    std::string topic(std::int32_t data_id, const std::string& rest) const;
    /** A payload: compact, UTF-8, 7 digits. */
    std::string text(const Json::Value& v) const;

    // The tool's thread.
    void on_record(const RecordEvent& e);
    void on_alarm_point(const AlarmPointEvent& e);
    void on_first_point(const AlarmPointEvent& e);
    void on_unit_health(const UnitHealthEvent& e);
    void on_line_state(const LineStateEvent& e);
    void set_value_names(std::int32_t data_id, const ValueNames& names);
    /** What ends a batch: the units' state from their last records and
     *  the topics changed, handed over. */
    struct BatchEnd {
        bool records = false;  // the batch brought records
        bool waiting = false;  // messages wait for the connection's thread
    };
    BatchEnd batch_end();
    /** The topics changed, handed over now. */
    void queue_changed();
    /** A message to publish after those handed over before it. */
    void hand_over(MqttOutgoing o);

    // The connection's thread.
    /** Whether retained topics go out now (else on the reconnect). */
    void set_online(bool online) { online_ = online; }
    bool online() const { return online_; }
    /** A record's payload, with its unit's value names, into out. */
    void record_payload(const PendingRecord& r, std::string& out);
    /** What was handed over, appended to sending. */
    void take_out(std::deque<MqttOutgoing>& sending);
    /** Connected again: the retained topics waiting in sending and handed
     *  over are dropped for every retained topic as it stands now. */
    void resync(std::deque<MqttOutgoing>& sending);

private:
    struct Retained {
        std::string payload;
        bool changed = false;  // since it was last handed over
    };
    void queue_changed_locked();
    void publish_point_locked(const AlarmPointEvent& e);
    // values: the record's named values, scaled, in the order of its names.
    void state_locked(std::int32_t data_id, const unsigned char* record,
                      const std::vector<double>& values);
    const std::string& utc_now_locked();
    Json::Value discovery_base(std::int32_t data_id, const std::string& object) const;
    void announce_values_locked(std::int32_t data_id);
    void retain(const std::string& topic, const std::string& payload);
    std::string& retained_payload(const std::string& topic);

    bool ha_discovery_;
    std::string prefix_;
    std::string node_;  // the prefix as a discovery node id
    Json::StreamWriterBuilder json_;
    std::atomic<bool> online_{false};

    std::mutex mu_;
    std::map<std::string, Retained> retained_;
    // The state and config topics changed since the end of the last batch,
    // in the order of their first change (elements of a map stay where
    // they are).
    std::vector<std::map<std::string, Retained>::value_type*> changed_;
    // To publish, oldest first: every alarm point change, the batch's
    // changed topics at its end, control results.
    std::vector<MqttOutgoing> out_;
    std::atomic<bool> has_out_{false};
    // Each unit's last record of the batch, for its state at the batch's end.
    struct LastRecord {
        std::vector<unsigned char> bytes;
        std::vector<double> values;  // its named values, scaled
        bool pending = false;
    };
    std::map<std::int32_t, LastRecord> last_record_;
    bool records_in_batch_ = false;
    std::string topic_;        // a topic put together, reused
    std::time_t utc_of_ = -1;  // the second utc_ gives
    std::string utc_;
    std::map<std::int32_t, ValueNames> names_;
    std::set<std::int32_t> announced_;  // data ids whose values have discovery configs
    std::set<std::int32_t> available_;  // data ids whose availability was published
};

}  // namespace tool
