// SPDX-License-Identifier: MIT
// libmosquitto rather than the Paho C++ client: a small C library that
// Debian ships for armhf too, from the same project as the broker the tests
// run. Its network loop runs on the connection's thread (its socket in
// poll), not on a loop_start thread: a publish is written by the thread
// that makes it and the acknowledgements are read there, with no wake-up
// between threads per message.
#include "tools/outputs/mqtt_connection.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "tools/errors.h"

namespace tool {

namespace {

// The connection's thread looks at the network and its own work at least
// this often.
constexpr auto kTurn = std::chrono::milliseconds(200);

// Acknowledgements are stored in the outbox kStoreAcks at a time, when
// nothing else is in flight, or this long after the first of them came.
constexpr auto kStoreWait = std::chrono::milliseconds(50);

void append_number(std::string& s, long long v)
{
    char t[24];
    const auto r = std::to_chars(t, t + sizeof t, v);
    s.append(t, r.ptr);
}

}  // namespace

MqttConnection::MqttConnection(const MqttOptions& opt, const BrokerUrl& broker,
                               const std::string& db, MqttTopics& topics, MqttControl* control)
    : opt_(opt), broker_(broker), db_(db), topics_(topics), control_(control)
{
    Credentials cred;
    const bool has_cred = check_options(cred);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("mqtt: cannot make the link's wake-up");
    make_outbox();
    set_up_client(has_cred, cred);
    // A broker away at the start is one away later: the records wait. The
    // connection's thread connects again, 1 s after a loss, then every 2 s.
    // Until that thread runs, this one is the client's only user; from then
    // on it is the only one.
    const int rc = mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.port, 30);
    if (rc == MOSQ_ERR_TLS)
        tls_failed();
    else if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI)
        unreachable(rc);
    else if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string("mqtt: ") + mosquitto_strerror(rc));
    worker_ = std::thread([this] { run(); });
}

MqttConnection::~MqttConnection()
{
    {
        std::lock_guard<std::mutex> lk(cb_mu_);
        stop_ = true;
    }
    wake();
    if (worker_.joinable()) worker_.join();
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void MqttConnection::wake()
{
    // Never blocks: a counter already set wakes the thread all the same.
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) return;
}

void MqttConnection::say(const std::string& line, LogLevel level)
{
    log_line(level, "mqtt: " + line);
}

void MqttConnection::hold(const RecordEvent& e)
{
    if (memory_ == nullptr) return;
    PendingRecord r;
    r.data_id = e.data_id;
    r.data_type = e.data_type;
    r.line = e.line_name();
    if (!e.time.is_special()) r.time = boost::posix_time::to_iso_extended_string(e.time);
    r.bytes = e.bytes;
    std::lock_guard<std::mutex> lk(box_mu_);
    memory_->push(std::move(r));
}

void MqttConnection::tick(const yd::LineStats& stats, std::uint64_t rounds)
{
    std::lock_guard<std::mutex> lk(stats_mu_);
    stats_ = stats;
    rounds_ = rounds;
}

void MqttConnection::send_out(bool connected)
{
    topics_.take_out(sending_);
    // Only this thread publishes, in the order handed over: a value never
    // overtakes a newer one. The messages share the records' window, so
    // that libmosquitto never queues more than it has in flight. A retained
    // topic not sent while the broker is away goes out with the resync.
    if (!connected) {
        sending_.erase(std::remove_if(sending_.begin(), sending_.end(),
                                      [](const MqttOutgoing& o) { return o.retain; }),
                       sending_.end());
        return;
    }
    while (!sending_.empty() && inflight_.size() + other_inflight_.size() < kWindow) {
        const MqttOutgoing& o = sending_.front();
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, o.topic.c_str(), static_cast<int>(o.payload.size()),
                              o.payload.data(), 1, o.retain) != MOSQ_ERR_SUCCESS)
            return;  // tried again at the next turn
        other_inflight_.insert(mid);
        sending_.pop_front();
    }
}
bool MqttConnection::store_acks(bool force)
{
    if (to_store_.empty()) return true;
    // A full disk: tried again after the back-off, said once as it starts
    // and once as it ends; the acknowledgements wait meanwhile.
    if (!force && !store_outage_.due(std::chrono::steady_clock::now())) return false;
    try {
        std::lock_guard<std::mutex> bl(box_mu_);
        box_->acked(to_store_);
    } catch (const std::exception& e) {
        if (store_outage_.failed(std::chrono::steady_clock::now(), e.what()))
            say(e.what(), LogLevel::kError);
        return false;
    }
    if (const auto lasted = store_outage_.worked(std::chrono::steady_clock::now()))
        say(db_ + ": MQTT outbox: acknowledgements stored again after " + Outage::seconds(*lasted) +
            " s");
    acked_ += to_store_.size();
    to_store_.clear();
    return true;
}
bool MqttConnection::publish_records(bool connected)
{
    // The outbox is read a page at a time, as the window has room for it.
    while (connected && inflight_.size() + other_inflight_.size() < kWindow) {
        if (ahead_.empty()) {
            // Read again only when a page came full or a batch brought records.
            if (new_records_.exchange(false)) outbox_more_ = true;
            if (!outbox_more_) return false;
            std::vector<PendingRecord> page;
            {
                std::lock_guard<std::mutex> bl(box_mu_);
                page = box_->after(cursor_, kWindow);
            }
            outbox_more_ = page.size() >= kWindow;
            if (page.empty()) return false;
            cursor_ = page.back().key;
            for (PendingRecord& r : page) ahead_.push_back(std::move(r));
        }
        const PendingRecord& r = ahead_.front();
        topics_.record_payload(r, payload_);
        record_topic_.assign(topics_.prefix()).append("/");
        append_number(record_topic_, r.data_id);
        record_topic_.append("/record");
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, record_topic_.c_str(), static_cast<int>(payload_.size()),
                              payload_.data(), 1, false) != MOSQ_ERR_SUCCESS)
            return true;  // tried again at the next turn
        inflight_[mid] = r.key;
        ahead_.pop_front();
        ++published_;
    }
    return false;
}
void MqttConnection::poll_network(std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    const int sock = mosquitto_socket(mosq_);
    if (sock >= 0) {
        fds[1].fd = sock;
        fds[1].events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
    }
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
    if (::poll(fds, sock >= 0 ? 2 : 1, ms) < 0) return;  // interrupted: the next turn
    if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t n = 0;
        if (::read(wake_fd_, &n, sizeof n) < 0) n = 0;
    }
    if (sock < 0) return;
    // A failure closes the socket and calls on_disconnect; the next turn
    // connects again.
    int rc = MOSQ_ERR_SUCCESS;
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mosquitto_loop_read(mosq_, 1);
    if ((fds[1].revents & POLLOUT) != 0 && mosquitto_socket(mosq_) >= 0) {
        rc = mosquitto_loop_write(mosq_, 1);
        // Writes held back are a TLS handshake under way, which the read goes on with.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_))
            rc = mosquitto_loop_read(mosq_, 1);
    }
    // A failed handshake closes the socket without a disconnect callback.
    if (rc == MOSQ_ERR_TLS) tls_failed();
    // Keepalive pings, and a broker that stopped answering.
    if (mosquitto_socket(mosq_) >= 0) mosquitto_loop_misc(mosq_);
}
void MqttConnection::say_goodbye(bool offline)
{
    if (mosquitto_socket(mosq_) < 0) return;
    const bool connected = topics_.online();
    // What the tool handed over last goes out ahead of the status (what the
    // window has no room for is lost with a drain that ran out of time).
    send_out(connected);
    if (offline && connected) {
        const std::string status = topics_.prefix() + "/status";
        mosquitto_publish(mosq_, nullptr, status.c_str(), 7, "offline", 1, true);
    }
    // A disconnect the broker gets is no loss: it keeps the last will.
    mosquitto_disconnect(mosq_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (mosquitto_socket(mosq_) >= 0 && std::chrono::steady_clock::now() < until)
        poll_network(std::chrono::milliseconds(50));
}
// The callbacks run on the connection's thread, in its calls to the client.
void MqttConnection::on_connect_cb(mosquitto*, void* self, int rc)
{
    auto* link = static_cast<MqttConnection*>(self);
    link->connack_ = true;
    if (rc != 0) {
        const bool credentials =
            rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED ||
            rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED;
        link->failed(std::string(credentials ? "the broker refused the credentials: "
                                             : "the broker refused the connection: ") +
                     mosquitto_reason_string(rc));
        return;
    }
    link->failure_.clear();
    link->retries_ = 1;
    link->resync_ = true;
    link->topics_.set_online(true);
    if (link->control_ != nullptr) {
        const std::string t = link->control_->filter();
        mosquitto_subscribe_v5(link->mosq_, nullptr, t.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                               nullptr);
    }
    {
        std::lock_guard<std::mutex> lk(link->cb_mu_);
        link->connected_ = true;
    }
    link->cv_.notify_all();
}

void MqttConnection::on_disconnect_cb(mosquitto*, void* self, int rc)
{
    auto* link = static_cast<MqttConnection*>(self);
    link->topics_.set_online(false);
    if (rc != 0 && link->connected_) link->lost_connection_ = true;
    if (rc != 0 && !link->connack_)
        link->failed("the broker closed the connection before answering" +
                     std::string(link->broker_.tls ? ""
                                                   : " (is " + std::to_string(link->broker_.port) +
                                                         " a TLS port? mqtts://)"));
    {
        std::lock_guard<std::mutex> lk(link->cb_mu_);
        link->connected_ = false;
    }
    link->cv_.notify_all();
}

void MqttConnection::on_publish_cb(mosquitto*, void* self, int mid)
{
    static_cast<MqttConnection*>(self)->mids_.push_back(mid);
}

void MqttConnection::on_message_cb(mosquitto*, void* self, const mosquitto_message* m)
{
    auto* link = static_cast<MqttConnection*>(self);
    link->control_->message(m->topic != nullptr ? m->topic : "", m->payload, m->payloadlen,
                            m->retain);
}

MqttConnection::Clock::duration MqttConnection::backoff()
{
    const auto d = std::chrono::seconds(std::min(retries_, 2));
    if (retries_ < 2) ++retries_;
    return d;
}

void MqttConnection::run()
{
    auto next_stats = Clock::now() + std::chrono::seconds(opt_.stats_s);
    bool had_socket = mosquitto_socket(mosq_) >= 0;
    auto reconnect_at = had_socket ? Clock::now() : Clock::now() + backoff();
    bool was_connected = false;
    bool more = false;
    for (;;) {
        bool connected = false;
        bool draining = false;
        {
            std::lock_guard<std::mutex> lk(cb_mu_);
            if (stop_) break;
            connected = connected_;
            draining = draining_;
        }
        if (lost_connection_ && !connected && was_connected) {
            say("connection lost; records wait for the broker", LogLevel::kWarning);
            failure_ = last_failure_ = "connection lost";
            ++failures_;
        }
        lost_connection_ = false;
        was_connected = connected;
        connect_if_due(reconnect_at, had_socket);
        try {
            turn(connected, draining, next_stats, more);
        } catch (const std::exception& e) {
            // A database that cannot be read leaves the records there.
            say(e.what(), LogLevel::kError);
        }
        auto until = Clock::now() + (more       ? std::chrono::milliseconds(10)
                                     : draining ? std::chrono::milliseconds(20)
                                                : kTurn);
        if (!to_store_.empty())
            until = std::min(until, store_outage_.failing() ? store_outage_.retry_at() : store_by_);
        if (connected) until = std::min(until, next_stats);
        if (mosquitto_socket(mosq_) < 0) until = std::min(until, reconnect_at);
        poll_network(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
    }
    store_acks(true);
    bool offline = false;
    {
        std::lock_guard<std::mutex> lk(cb_mu_);
        offline = offline_at_end_;
    }
    say_goodbye(offline);
}

void MqttConnection::connect_if_due(Clock::time_point& reconnect_at, bool& had_socket)
{
    const auto now = Clock::now();
    if (mosquitto_socket(mosq_) < 0) {
        if (had_socket) reconnect_at = now + backoff();
        if (now >= reconnect_at) {
            // Does not wait for the TCP connect: poll sees it done or refused.
            connack_ = false;
            const int rc = mosquitto_reconnect_async(mosq_);
            if (rc == MOSQ_ERR_TLS)
                tls_failed();
            else if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI)
                unreachable(rc);
            if (mosquitto_socket(mosq_) < 0) reconnect_at = now + backoff();
        }
    }
    had_socket = mosquitto_socket(mosq_) >= 0;
}

void MqttConnection::turn(bool connected, bool draining, Clock::time_point& next_stats, bool& more)
{
    if (resync_) resync();
    take_acks();
    if (to_store_.size() >= kStoreAcks || inflight_.empty() || Clock::now() >= store_by_)
        store_acks();
    send_out(connected);
    more = publish_records(connected);
    const auto now = Clock::now();
    const bool idle = inflight_.empty() && ahead_.empty() && to_store_.empty() &&
                      sending_.empty() && other_inflight_.empty();
    if ((draining && idle) || now >= next_stats) {
        std::lock_guard<std::mutex> bl(box_mu_);
        waiting_ = box_->pending();
    }
    if (now >= next_stats && connected) {
        next_stats = now + std::chrono::seconds(opt_.stats_s);
        publish_stats();
    }
    if (draining && idle && waiting_ == 0) {
        {
            std::lock_guard<std::mutex> lk(cb_mu_);
            drained_ = true;
        }
        cv_.notify_all();
    }
}

void MqttConnection::resync()
{
    resync_ = false;
    say("connected to " + broker_.host + ":" + std::to_string(broker_.port));
    // What was in flight is sent again from the outbox.
    store_acks();
    inflight_.clear();
    ahead_.clear();
    cursor_ = 0;
    outbox_more_ = true;
    const std::string status = topics_.prefix() + "/status";
    mosquitto_publish(mosq_, nullptr, status.c_str(), 6, "online", 1, true);
    other_inflight_.clear();
    topics_.resync(sending_);
}

void MqttConnection::take_acks()
{
    for (const int mid : mids_) {
        const auto it = inflight_.find(mid);
        if (it == inflight_.end()) {
            other_inflight_.erase(mid);
            continue;
        }
        if (to_store_.empty()) store_by_ = Clock::now() + kStoreWait;
        to_store_.push_back(it->second);
        inflight_.erase(it);
    }
    mids_.clear();
}

void MqttConnection::publish_stats()
{
    Json::Value s(Json::objectValue);
    {
        std::lock_guard<std::mutex> lk(stats_mu_);
        s["frames"] = Json::UInt64(stats_.frames);
        s["bad_frames"] = Json::UInt64(stats_.bad_frames);
        s["other_adr_frames"] = Json::UInt64(stats_.other_adr_frames);
        s["skipped_bytes"] = Json::UInt64(stats_.skipped_bytes);
        s["rounds"] = Json::UInt64(rounds_);
    }
    s["published"] = Json::UInt64(published_);
    s["acked"] = Json::UInt64(acked_);
    s["waiting"] = Json::UInt64(waiting_);
    s["lost"] = Json::UInt64(box_->lost());
    Json::Value c(Json::objectValue);
    c["failures"] = Json::UInt64(failures_);
    if (!last_failure_.empty()) c["last_failure"] = last_failure_;
    s["connection"] = c;
    if (control_ != nullptr) s["control"] = control_->counts();
    s["time"] = mqtt_utc_now();
    const std::string payload = topics_.text(s);
    const std::string t = topics_.prefix() + "/status/stats";
    mosquitto_publish(mosq_, nullptr, t.c_str(), static_cast<int>(payload.size()), payload.data(),
                      0, false);
}

void MqttConnection::finish(std::chrono::milliseconds drain)
{
    const auto until = Clock::now() + drain;
    {
        std::lock_guard<std::mutex> lk(cb_mu_);
        draining_ = true;
    }
    wake();
    {
        std::unique_lock<std::mutex> lk(cb_mu_);
        // A broker not reached again within the next reconnect or two is not waited for.
        const auto connect_by = Clock::now() + std::chrono::seconds(3);
        while (!drained_ && Clock::now() < until && (connected_ || Clock::now() < connect_by))
            cv_.wait_for(lk, std::chrono::milliseconds(20));
        // The connection's thread says offline and disconnects as it ends.
        offline_at_end_ = true;
        stop_ = true;
    }
    wake();
    if (worker_.joinable()) worker_.join();
    {
        std::lock_guard<std::mutex> bl(box_mu_);
        waiting_ = box_->pending();
    }
    if (waiting_ > 0)
        say(std::to_string(waiting_) + " records not acknowledged" +
                (memory_ != nullptr ? ", lost with this run" : ", kept for the next run"),
            LogLevel::kWarning);
}

LinkCounts MqttConnection::counts()
{
    LinkCounts c;
    c.published = published_;
    c.acked = acked_;
    c.waiting = waiting_;
    std::lock_guard<std::mutex> bl(box_mu_);
    c.lost = box_->lost() + (memory_ != nullptr ? waiting_.load() : 0);
    return c;
}

}  // namespace tool
