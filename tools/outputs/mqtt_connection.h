// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "tools/outputs/mqtt_control.h"
#include "tools/outputs/mqtt_options.h"
#include "tools/outputs/mqtt_outbox.h"
#include "tools/outputs/mqtt_topics.h"
#include "tools/outputs/outage.h"

struct mosquitto;
struct mosquitto_message;

namespace tool {

/** The link's connection to the broker: its own thread, the connection
 *  and the reconnects with their back-off, TLS, keepalive, the outbox
 *  drained as records (QoS 1, oldest first), the messages the topics and
 *  the control source hand over, <prefix>/status online/offline with a
 *  last will, and the statistics.
 *
 *  Threads: the connection's thread runs libmosquitto's network loop (its
 *  socket in poll, no loop_start thread) and is the only one to call into
 *  the client once it runs: it reads the outbox in pages, publishes, takes
 *  the acknowledgements its callbacks bring and stores them, and connects
 *  again after a loss. The tool's thread hands over and wakes it; it never
 *  waits on the network. */
class MqttConnection {
public:
    /** control: null without --mqtt-control. Throws BadInput for options
     *  the run cannot start with. */
    MqttConnection(const MqttOptions& opt, const BrokerUrl& broker, const std::string& db,
                   MqttTopics& topics, MqttControl* control);
    ~MqttConnection();
    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;

    /** Wakes the connection's thread; never blocks. */
    void wake();
    /** A record handed over (--no-db): held in memory for the broker. */
    void hold(const RecordEvent& e);
    /** A batch brought records: the outbox is read again. */
    void records_added() { new_records_ = true; }
    /** The line's counts, for the statistics. */
    void tick(const yd::LineStats& stats, std::uint64_t rounds);
    /** Waits up to drain for every record to be acknowledged, then says
     *  offline and disconnects. */
    void finish(std::chrono::milliseconds drain);
    LinkCounts counts();

private:
    using Clock = std::chrono::steady_clock;
    // Records in flight at once: the most that are sent again after a
    // reconnect, and the page read from the outbox.
    static constexpr std::size_t kWindow = 32;
    static constexpr std::size_t kStoreAcks = kWindow / 2;

    static void on_connect_cb(mosquitto*, void* self, int rc);
    static void on_disconnect_cb(mosquitto*, void* self, int rc);
    static void on_publish_cb(mosquitto*, void* self, int mid);
    static void on_message_cb(mosquitto*, void* self, const mosquitto_message* m);
    static void on_log_cb(mosquitto*, void* self, int level, const char* text);
    static int verify_cb(void* store, void* self);

    // The constructor's parts: the options checked (the credentials read),
    // the outbox, the client set up.
    bool check_options(Credentials& cred);
    void make_outbox();
    void set_up_client(bool has_cred, const Credentials& cred);
    void set_up_tls();

    // The connection's thread: a failure to connect or a loss, said once
    // per change.
    void failed(const std::string& why);
    void tls_failed();
    void unreachable(int rc);

    void run();
    // The back-off of libmosquitto's own loop as this link had it: 1 s
    // after a loss or a failed attempt, then 2 s.
    Clock::duration backoff();
    // A turn of the thread: what the callbacks brought, the acknowledgements
    // stored, what waits published; true when more records wait.
    void turn(bool connected, bool draining, Clock::time_point& next_stats, bool& more);
    void connect_if_due(Clock::time_point& reconnect_at, bool& had_socket);
    void resync();
    void take_acks();
    void publish_stats();
    // A failed store keeps the acknowledgements for the next try, after
    // the back-off unless forced; false when they wait.
    bool store_acks(bool force = false);
    // True when a publish failed and is to be tried again.
    bool publish_records(bool connected);
    // The messages handed over, published as the window has room; retained
    // ones only when connected.
    void send_out(bool connected);
    // Waits up to timeout for the socket or a wake-up and runs the client's
    // reads and writes.
    void poll_network(std::chrono::milliseconds timeout);
    void say_goodbye(bool offline);
    void say(const std::string& line, LogLevel level = LogLevel::kInfo);

    MqttOptions opt_;
    BrokerUrl broker_;
    std::string db_;  // the history holding the outbox, empty for none
    MqttTopics& topics_;
    MqttControl* control_;
    mosquitto* mosq_ = nullptr;

    std::mutex box_mu_;  // the outbox
    std::unique_ptr<Outbox> box_;
    MemoryOutbox* memory_ = nullptr;

    int wake_fd_ = -1;  // an eventfd: the tool's thread wakes the poll

    std::mutex cb_mu_;  // what the connection's and the tool's threads hand over
    std::condition_variable cv_;
    bool connected_ = false;
    bool stop_ = false;
    bool offline_at_end_ = false;  // finish() says offline before the disconnect
    bool draining_ = false;
    bool drained_ = false;

    std::mutex stats_mu_;  // the line's counts
    yd::LineStats stats_;
    std::uint64_t rounds_ = 0;

    // The connection's thread only (libmosquitto's callbacks run on it).
    bool resync_ = false;
    bool lost_connection_ = false;
    bool connack_ = false;      // the broker answered the connection being made
    std::string failure_;       // the last failure said, empty once connected
    std::string last_failure_;  // for the statistics
    std::uint64_t failures_ = 0;
    int verify_error_ = 0;   // OpenSSL's reason for refusing the broker's certificate
    std::string tls_error_;  // libmosquitto's last word on a TLS failure
    int retries_ = 1;        // connection attempts since the last success, for the back-off
    std::vector<int> mids_;  // acknowledged, not yet matched
    std::deque<MqttOutgoing> sending_;      // handed over, not yet published
    std::set<int> other_inflight_;          // mids of the other QoS 1 messages in flight
    bool outbox_more_ = true;               // the outbox may hold records after cursor_
    std::map<int, std::int64_t> inflight_;  // mid -> outbox key
    std::deque<PendingRecord> ahead_;       // the page read, not yet published
    std::int64_t cursor_ = 0;               // the last key read from the outbox
    std::vector<std::int64_t> to_store_;    // acknowledged, not yet in the outbox
    Clock::time_point store_by_;
    Outage store_outage_;  // acknowledgements the outbox could not store
    std::string payload_;  // a record's payload, reused
    std::string record_topic_;

    std::atomic<bool> new_records_{false};  // a batch with records ended since the last read
    std::atomic<std::uint64_t> published_{0};
    std::atomic<std::uint64_t> acked_{0};
    std::atomic<std::uint64_t> waiting_{0};
    std::thread worker_;
};

}  // namespace tool
