// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/standin/frame.h"
#include "tools/events.h"
#include "tools/log.h"
#include "tools/outputs/mqtt_options.h"
#include "tools/outputs/mqtt_outbox.h"
#include "tools/outputs/outage.h"

struct mosquitto;
struct mosquitto_message;

namespace tool {

/** The tool's northbound link: record events to <prefix>/<data id>/record
 *  (QoS 1, from the outbox, oldest first), alarm points and the values as
 *  retained topics, <prefix>/status online/offline with a last will.
 *
 *  Threads: the link's own thread runs libmosquitto's network loop (its
 *  socket in poll, no loop_start thread) and is the only one to call into
 *  the client once it runs: it reads the outbox in pages, publishes, takes
 *  the acknowledgements its callbacks bring and stores them, and connects
 *  again after a loss. The tool's thread hands over the events it released
 *  and its line statistics (tick), and wakes the link once per batch; it
 *  never waits on the network. The link's thread never calls into a device. */
class MqttLink : public EventSink {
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
     *  its last payload; the link's thread is woken for them and for the
     *  batch's records. */
    void batch_end() override;
    /** The line's counts, between exchanges. */
    void tick(const yd::LineStats& stats, std::uint64_t rounds);
    /** Waits up to drain for every record to be acknowledged, then says
     *  offline and disconnects. */
    void finish(std::chrono::milliseconds drain);
    /** The counts for the summary. */
    LinkCounts counts();

    /** A message taken from <prefix>/<data id>/control/set (--mqtt-control). */
    struct ControlIn {
        std::string data_id;  // the topic level, as sent
        std::string payload;  // empty when too_long
        bool too_long = false;
        bool retained = false;  // the broker kept it, or it was published so
    };
    /** Up to most of the control messages that arrived, oldest first. The
     *  link holds a fixed number; one past them is answered "busy" by the
     *  link's thread at once. */
    std::vector<ControlIn> take_control(std::size_t most);
    /** Publishes the result, with its "time", to <prefix>/<data id>/control/result,
     *  and counts it by its reason for the statistics. */
    void control_result(const ControlResult& result);

    /** The site's names of a data id's analog values: "values" in its
     *  records and state, the names and units of its discovery configs. */
    void set_value_names(std::int32_t data_id, const ValueNames& names);

private:
    static void on_connect_cb(mosquitto*, void* self, int rc);
    static void on_disconnect_cb(mosquitto*, void* self, int rc);
    static void on_publish_cb(mosquitto*, void* self, int mid);
    static void on_message_cb(mosquitto*, void* self, const mosquitto_message* m);
    static void on_log_cb(mosquitto*, void* self, int level, const char* text);
    static int verify_cb(void* store, void* self);

    // The link's thread: a failure to connect or a loss, said once per change.
    void failed(const std::string& why);
    void tls_failed();

    void run();
    // The link's thread: acknowledgements stored, records published. A
    // failed store keeps them for the next try, after the back-off unless
    // forced; false when they wait.
    bool store_acks(bool force = false);
    // True when a publish failed and is to be tried again.
    bool publish_records(bool connected);
    // The messages handed over, published as the window has room; retained
    // ones only when connected.
    void send_out(bool connected);
    void resync_retained();
    // Waits up to timeout for the socket or a wake-up and runs the client's
    // reads and writes.
    void poll_network(std::chrono::milliseconds timeout);
    void say_goodbye(bool offline);
    void wake();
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
    std::string topic(std::int32_t data_id, const std::string& rest) const;
    std::string text(const Json::Value& v) const;
    void say(const std::string& line, LogLevel level = LogLevel::kInfo);

    MqttOptions opt_;
    BrokerUrl broker_;
    std::string db_;  // the history holding the outbox, empty for none
    std::string prefix_;
    std::string node_;  // the prefix as a discovery node id
    std::int32_t default_data_id_;
    mosquitto* mosq_ = nullptr;

    std::mutex box_mu_;  // the outbox
    std::unique_ptr<Outbox> box_;
    MemoryOutbox* memory_ = nullptr;

    int wake_fd_ = -1;  // an eventfd: the tool's thread wakes the link's poll

    std::mutex cb_mu_;  // what the link's and the tool's threads hand over
    std::condition_variable cv_;
    bool connected_ = false;
    bool stop_ = false;
    bool offline_at_end_ = false;  // finish() says offline before the disconnect
    bool draining_ = false;
    bool drained_ = false;
    std::vector<ControlIn> control_in_;

    // A message handed to the link's thread to publish (QoS 1).
    struct Outgoing {
        std::string topic;
        std::string payload;
        bool retain = true;
    };
    std::mutex ret_mu_;  // retained topics, what waits to be published, statistics
    struct Retained {
        std::string payload;
        bool changed = false;  // since it was last handed over
    };
    std::map<std::string, Retained> retained_;
    // The state and config topics changed since the end of the last batch,
    // in the order of their first change (elements of a map stay where
    // they are).
    std::vector<std::map<std::string, Retained>::value_type*> changed_;
    // To publish, oldest first: every alarm point change, the batch's
    // changed topics at its end, control results.
    std::vector<Outgoing> out_;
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
    std::map<std::string, std::uint64_t> control_counts_;  // results by reason
    yd::LineStats stats_;
    std::uint64_t rounds_ = 0;
    std::int32_t last_data_id_;

    // The link's thread only (libmosquitto's callbacks run on it).
    bool resync_ = false;
    bool lost_connection_ = false;
    bool connack_ = false;      // the broker answered the connection being made
    std::string failure_;       // the last failure said, empty once connected
    std::string last_failure_;  // for the statistics
    std::uint64_t failures_ = 0;
    int verify_error_ = 0;          // OpenSSL's reason for refusing the broker's certificate
    std::string tls_error_;         // libmosquitto's last word on a TLS failure
    int retries_ = 1;               // connection attempts since the last success, for the back-off
    std::vector<int> mids_;         // acknowledged, not yet matched
    std::deque<Outgoing> sending_;  // taken from out_, not yet published
    std::set<int> other_inflight_;  // mids of the other QoS 1 messages in flight
    bool outbox_more_ = true;       // the outbox may hold records after cursor_
    std::map<int, std::int64_t> inflight_;  // mid -> outbox key
    std::deque<PendingRecord> ahead_;       // the page read, not yet published
    std::int64_t cursor_ = 0;               // the last key read from the outbox
    std::vector<std::int64_t> to_store_;    // acknowledged, not yet in the outbox
    std::chrono::steady_clock::time_point store_by_;
    Outage store_outage_;  // acknowledgements the outbox could not store
    std::string payload_;  // a record's payload, reused
    std::string record_topic_;

    std::atomic<bool> online_{false};       // retained topics go out now, else on the reconnect
    std::atomic<bool> new_records_{false};  // a batch with records ended since the last read
    std::atomic<std::uint64_t> published_{0};
    std::atomic<std::uint64_t> acked_{0};
    std::atomic<std::uint64_t> waiting_{0};
    Json::StreamWriterBuilder json_;
    std::thread worker_;
};

}  // namespace tool
