// SPDX-License-Identifier: MIT
// libmosquitto rather than the Paho C++ client: a small C library that
// Debian ships for armhf too, from the same project as the broker the tests
// run. Its network loop runs on the link's thread (its socket in poll), not
// on a loop_start thread: a publish is written by the thread that makes it
// and the acknowledgements are read there, with no wake-up between threads
// per message.
#include "tools/outputs/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <iostream>

#ifdef VELDRANO_MQTT_OPENSSL
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/record.h"
#include "tools/errors.h"
#include "tools/json_events.h"
#include "tools/record_view.h"
#include "tools/text.h"

namespace tool {

namespace {

// Records in flight at once: the most that are sent again after a
// reconnect, and the page read from the outbox.
constexpr std::size_t kWindow = 32;

// The link's thread looks at the network and its own work at least this often.
constexpr auto kTurn = std::chrono::milliseconds(200);

// Control messages held for the line's thread, and the longest taken: a
// longer one is answered without its payload, which is never copied.
constexpr std::size_t kControlQueue = 256;
constexpr int kControlBytes = 512;

std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// Acknowledgements are stored in the outbox this many at a time, when
// nothing else is in flight, or this long after the first of them came.
constexpr std::size_t kStoreAcks = kWindow / 2;
constexpr auto kStoreWait = std::chrono::milliseconds(50);

std::string utc_text(std::time_t t)
{
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string utc_now()
{
    return utc_text(std::time(nullptr));
}

// The payloads' writer: one per thread, its buffer kept.
rapidjson::StringBuffer& scratch()
{
    thread_local rapidjson::StringBuffer buf;
    buf.Clear();
    return buf;
}

void append_number(std::string& s, long long v)
{
    char t[24];
    const auto r = std::to_chars(t, t + sizeof t, v);
    s.append(t, r.ptr);
}

// One topic level from an id the device gives.
std::string level(std::string s)
{
    for (char& c : s)
        if (c == '/' || c == '+' || c == '#') c = '_';
    return s.empty() ? "_" : s;
}

// A node or object id of a discovery topic: letters, digits, _ and -.
std::string discovery_id(std::string s)
{
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
    return s;
}

constexpr int kAnalogValues = static_cast<int>(record_fields::kAnalog);

// A text as a Jinja string literal, for a value template.
std::string jinja_string(const std::string& s)
{
    std::string out = "'";
    for (const char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

void init_library()
{
    static const int once = [] { return mosquitto_lib_init(); }();
    (void)once;
}

}  // namespace

MqttLink::MqttLink(const MqttOptions& opt, const std::string& db, std::int32_t data_id)
    : opt_(opt),
      broker_(parse_broker_url(opt.url)),
      db_(db),
      default_data_id_(data_id),
      last_data_id_(data_id)
{
    json_["indentation"] = "";
    json_["emitUTF8"] = true;
    json_["precision"] = 7;
    prefix_ = opt.prefix.empty() ? "veldrano/" + level(host_name()) : opt.prefix;
    while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
    if (prefix_.empty() || mosquitto_pub_topic_check(prefix_.c_str()) != MOSQ_ERR_SUCCESS)
        throw BadInput("--mqtt-prefix: not a topic to publish under: " + opt.prefix);
    node_ = discovery_id(prefix_);

    Credentials cred;
    const bool has_cred = !opt.auth_file.empty();
    if (has_cred) {
        bool world = false;
        cred = read_credentials(opt.auth_file, world);
        if (world)
            log_line(LogLevel::kWarning,
                     "warning: " + opt.auth_file +
                         ": the file's group or others may read the MQTT credentials (chmod 600)");
        if (!broker_.tls && !opt.insecure)
            log_line(LogLevel::kWarning,
                     "warning: --mqtt-auth over mqtt://: the password goes to "
                     "the broker in the clear (mqtts://, or --mqtt-insecure to go on "
                     "without this warning)");
    }
    if (broker_.tls && !opt.cafile.empty() && ::access(opt.cafile.c_str(), R_OK) != 0)
        throw BadInput(opt.cafile + ": cannot read the CA certificate");
    if (!broker_.tls && !opt.cafile.empty())
        throw BadInput("--mqtt-cafile: the broker URL is not mqtts://");
    if (opt.control && (!broker_.tls || !has_cred)) {
        if (!opt.insecure)
            throw BadInput("--mqtt-control needs mqtts:// and --mqtt-auth (or --mqtt-insecure)");
        log_line(LogLevel::kWarning,
                 std::string("warning: --mqtt-insecure: control requests are taken ") +
                     (broker_.tls ? "" : "over plain text ") +
                     (has_cred ? "" : "from a broker session without credentials"));
    }

    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("mqtt: cannot make the link's wake-up");
    if (db.empty()) {
        auto memory = std::make_unique<MemoryOutbox>(opt.memory_backlog);
        memory_ = memory.get();
        box_ = std::move(memory);
        log_line(LogLevel::kWarning,
                 "mqtt: no history (--no-db): up to " + std::to_string(opt.memory_backlog) +
                     " records are held in memory while the broker is away; a longer outage "
                     "loses records");
    } else {
        box_ = std::make_unique<SqliteOutbox>(db);
    }

    init_library();
    const std::string id = opt.client_id.empty() ? "veldrano-host-" + level(host_name()) + "-" +
                                                       std::to_string(::getpid())
                                                 : opt.client_id;
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mqtt: cannot create the client");
    mosquitto_connect_callback_set(mosq_, &MqttLink::on_connect_cb);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::on_disconnect_cb);
    mosquitto_publish_callback_set(mosq_, &MqttLink::on_publish_cb);
    if (opt.control) mosquitto_message_callback_set(mosq_, &MqttLink::on_message_cb);
    mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(kWindow));
    mosquitto_log_callback_set(mosq_, &MqttLink::on_log_cb);
    // MQTT 5: a subscription that keeps the retain flag of what it delivers,
    // so that a retained control request is known also when it comes live.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (has_cred) mosquitto_username_pw_set(mosq_, cred.user.c_str(), cred.password.c_str());
    if (broker_.tls) {
#ifdef VELDRANO_MQTT_OPENSSL
        // libmosquitto sets the context up as its own; the certificate is
        // checked by OpenSSL, host name or address included, and its reason
        // for a refusal kept to be said.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) throw std::runtime_error("mqtt: cannot make the TLS context");
        SSL_CTX_set_cert_verify_callback(
            ctx, [](X509_STORE_CTX* store, void* self) { return verify_cb(store, self); }, this);
        mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, ctx);
        mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1);
        SSL_CTX_free(ctx);  // libmosquitto holds its own reference
#endif
        const char* cafile = opt.cafile.empty() ? nullptr : opt.cafile.c_str();
        const char* capath = cafile == nullptr ? "/etc/ssl/certs" : nullptr;
        if (mosquitto_tls_set(mosq_, cafile, capath, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
            throw BadInput("--mqtt-cafile: the TLS set-up was refused");
    }
    const std::string will = prefix_ + "/status";
    mosquitto_will_set(mosq_, will.c_str(), 7, "offline", 1, true);
    // A broker away at the start is one away later: the records wait. The
    // link's thread connects again, 1 s after a loss, then every 2 s. Until
    // that thread runs, this one is the client's only user; from then on it
    // is the only one.
    const int rc = mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.port, 30);
    if (rc == MOSQ_ERR_TLS)
        tls_failed();
    else if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI)
        failed("cannot reach " + broker_.host + ":" + std::to_string(broker_.port) + ": " +
               (rc == MOSQ_ERR_EAI ? "no such host" : std::strerror(errno)));
    else if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string("mqtt: ") + mosquitto_strerror(rc));
    worker_ = std::thread([this] { run(); });
}

MqttLink::~MqttLink()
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

void MqttLink::wake()
{
    // Never blocks: a counter already set wakes the link all the same.
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) return;
}

void MqttLink::say(const std::string& line, LogLevel level)
{
    log_line(level, "mqtt: " + line);
}

std::string MqttLink::text(const Json::Value& v) const
{
    return Json::writeString(json_, v);
}

std::string MqttLink::topic(std::int32_t data_id, const std::string& rest) const
{
    return prefix_ + "/" + std::to_string(data_id) + "/" + rest;
}

void MqttLink::failed(const std::string& why)
{
    last_failure_ = why;
    if (why == failure_) return;
    failure_ = why;
    ++failures_;
    say(why + "; records wait", LogLevel::kWarning);
}

void MqttLink::tls_failed()
{
    std::string why = "TLS: ";
#ifdef VELDRANO_MQTT_OPENSSL
    if (verify_error_ != 0) {
        why += std::string("the broker's certificate is refused: ") +
               X509_verify_cert_error_string(verify_error_);
        if (verify_error_ == X509_V_ERR_HOSTNAME_MISMATCH ||
            verify_error_ == X509_V_ERR_IP_ADDRESS_MISMATCH)
            why += " (it is not for " + broker_.host + ")";
        else if (verify_error_ != X509_V_ERR_CERT_HAS_EXPIRED &&
                 verify_error_ != X509_V_ERR_CERT_NOT_YET_VALID)
            why += " (not signed by a CA of " +
                   (opt_.cafile.empty() ? std::string("the system") : opt_.cafile) + ")";
    }
#endif
    if (why.size() == 5) {
        why += tls_error_.empty() ? "the handshake failed" : tls_error_;
        if (tls_error_.find("eof") != std::string::npos ||
            tls_error_.find("wrong version") != std::string::npos ||
            tls_error_.find("packet length") != std::string::npos)
            why += " (is " + std::to_string(broker_.port) + " a plain MQTT port? mqtt://)";
    }
    verify_error_ = 0;
    tls_error_.clear();
    failed(why);
}

int MqttLink::verify_cb(void* store, void* self)
{
#ifdef VELDRANO_MQTT_OPENSSL
    auto* ctx = static_cast<X509_STORE_CTX*>(store);
    auto* link = static_cast<MqttLink*>(self);
    // OpenSSL's own chain and name checks; libmosquitto's callback is not
    // needed for them.
    X509_STORE_CTX_set_verify_cb(ctx, [](int ok, X509_STORE_CTX*) { return ok; });
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, link->broker_.host.c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(param, link->broker_.host.c_str(), 0);
    const int ok = X509_verify_cert(ctx);
    link->verify_error_ = ok == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
    return ok;
#else
    (void)store;
    (void)self;
    return 0;
#endif
}

void MqttLink::on_log_cb(mosquitto*, void* self, int level, const char* text)
{
    // libmosquitto's words on a TLS failure, kept for the line that says it.
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    auto* link = static_cast<MqttLink*>(self);
    std::string t = text;
    const auto lib = t.find("routines::");
    if (lib != std::string::npos) t = t.substr(lib + 10);
    link->tls_error_ = t;
}

// The callbacks run on the link's thread, in its calls to the client.
void MqttLink::on_connect_cb(mosquitto*, void* self, int rc)
{
    auto* link = static_cast<MqttLink*>(self);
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
    link->online_ = true;
    if (link->opt_.control) {
        const std::string t = link->prefix_ + "/+/control/set";
        mosquitto_subscribe_v5(link->mosq_, nullptr, t.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                               nullptr);
    }
    {
        std::lock_guard<std::mutex> lk(link->cb_mu_);
        link->connected_ = true;
    }
    link->cv_.notify_all();
}

void MqttLink::on_disconnect_cb(mosquitto*, void* self, int rc)
{
    auto* link = static_cast<MqttLink*>(self);
    link->online_ = false;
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

void MqttLink::on_publish_cb(mosquitto*, void* self, int mid)
{
    static_cast<MqttLink*>(self)->mids_.push_back(mid);
}

void MqttLink::on_message_cb(mosquitto*, void* self, const mosquitto_message* m)
{
    // The link's thread only hands the message over: the line's thread
    // reads it and carries it out between exchanges.
    auto* link = static_cast<MqttLink*>(self);
    const std::string t = m->topic != nullptr ? m->topic : "";
    const std::string head = link->prefix_ + "/";
    const std::string tail = "/control/set";
    if (t.size() <= head.size() + tail.size() || t.compare(0, head.size(), head) != 0 ||
        t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
        return;
    ControlIn in;
    in.data_id = t.substr(head.size(), t.size() - head.size() - tail.size());
    in.retained = m->retain;
    if (m->payloadlen > kControlBytes)
        in.too_long = true;
    else if (m->payloadlen > 0)
        in.payload.assign(static_cast<const char*>(m->payload),
                          static_cast<std::size_t>(m->payloadlen));
    {
        std::lock_guard<std::mutex> lk(link->cb_mu_);
        if (link->control_in_.size() < kControlQueue) {
            link->control_in_.push_back(std::move(in));
            return;
        }
    }
    // Answered at once, never dropped unsaid: the line's thread has more
    // than it takes in while the line keeps its pace.
    ControlResult busy;
    busy.data_id = in.data_id;
    busy.request = in.payload;
    busy.error = "busy: " + std::to_string(kControlQueue) + " requests wait for the line";
    busy.reason = "busy";
    link->control_result(busy);
}

std::vector<MqttLink::ControlIn> MqttLink::take_control(std::size_t most)
{
    std::vector<ControlIn> out;
    std::lock_guard<std::mutex> lk(cb_mu_);
    if (control_in_.size() <= most) {
        out.swap(control_in_);
    } else {
        const auto end = control_in_.begin() + static_cast<std::ptrdiff_t>(most);
        out.assign(std::make_move_iterator(control_in_.begin()), std::make_move_iterator(end));
        control_in_.erase(control_in_.begin(), end);
    }
    return out;
}

void MqttLink::control_result(const ControlResult& r)
{
    {
        std::lock_guard<std::mutex> lk(ret_mu_);
        ++control_counts_[r.error.empty()    ? "carried_out"
                          : r.reason.empty() ? "refused"
                                             : r.reason];
    }
    Json::Value result = event_value(r);
    result["time"] = utc_now();
    Outgoing o{prefix_ + "/" + r.data_id + "/control/result", text(result), false};
    {
        std::lock_guard<std::mutex> lk(ret_mu_);
        out_.push_back(std::move(o));
        has_out_ = true;
    }
    wake();
}

std::string& MqttLink::retained_payload(const std::string& t)
{
    // Under ret_mu_. The topic goes out at the end of the batch, with the
    // last payload the batch gave it.
    auto it = retained_.find(t);
    if (it == retained_.end()) it = retained_.emplace(t, Retained{}).first;
    if (!it->second.changed) {
        it->second.changed = true;
        changed_.push_back(&*it);
    }
    return it->second.payload;
}

void MqttLink::retain(const std::string& t, const std::string& payload)
{
    retained_payload(t) = payload;
}

void MqttLink::queue_changed_locked()
{
    // While the broker is away the map holds the last of each topic and the
    // reconnect sends them; libmosquitto's queue would keep every one.
    const bool online = online_;
    for (auto* e : changed_) {
        e->second.changed = false;
        if (online) out_.push_back(Outgoing{e->first, e->second.payload, true});
    }
    changed_.clear();
    if (!out_.empty()) has_out_ = true;
}

void MqttLink::send_out(bool connected)
{
    if (has_out_) {
        std::lock_guard<std::mutex> lk(ret_mu_);
        for (Outgoing& o : out_) sending_.push_back(std::move(o));
        out_.clear();
        has_out_ = false;
    }
    // Only this thread publishes, in the order handed over: a value never
    // overtakes a newer one. The messages share the records' window, so
    // that libmosquitto never queues more than it has in flight. A retained
    // topic not sent while the broker is away goes out with the resync.
    if (!connected) {
        sending_.erase(std::remove_if(sending_.begin(), sending_.end(),
                                      [](const Outgoing& o) { return o.retain; }),
                       sending_.end());
        return;
    }
    while (!sending_.empty() && inflight_.size() + other_inflight_.size() < kWindow) {
        const Outgoing& o = sending_.front();
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, o.topic.c_str(), static_cast<int>(o.payload.size()),
                              o.payload.data(), 1, o.retain) != MOSQ_ERR_SUCCESS)
            return;  // tried again at the next turn
        other_inflight_.insert(mid);
        sending_.pop_front();
    }
}

void MqttLink::resync_retained()
{
    const std::string status = prefix_ + "/status";
    mosquitto_publish(mosq_, nullptr, status.c_str(), 6, "online", 1, true);
    other_inflight_.clear();
    std::lock_guard<std::mutex> lk(ret_mu_);
    // The retained values as they stand now; the changes waiting are older,
    // and what changes from here on is handed over after them.
    std::deque<Outgoing> kept;
    for (Outgoing& o : sending_)
        if (!o.retain) kept.push_back(std::move(o));
    for (Outgoing& o : out_)
        if (!o.retain) kept.push_back(std::move(o));
    sending_.swap(kept);
    out_.clear();
    has_out_ = false;
    for (auto& [t, r] : retained_) {
        r.changed = false;
        sending_.push_back(Outgoing{t, r.payload, true});
    }
    changed_.clear();
}

const std::string& MqttLink::utc_now_locked()
{
    const std::time_t t = std::time(nullptr);
    if (t != utc_of_) {
        utc_ = utc_text(t);
        utc_of_ = t;
    }
    return utc_;
}

void MqttLink::on_record(const RecordEvent& e)
{
    const std::int32_t id = e.data_id;
    if (memory_ != nullptr) {
        PendingRecord r;
        r.data_id = id;
        r.data_type = e.data_type;
        r.line = e.line_name();
        if (!e.time.is_special()) r.time = boost::posix_time::to_iso_extended_string(e.time);
        r.bytes = e.bytes;
        std::lock_guard<std::mutex> lk(box_mu_);
        memory_->push(std::move(r));
    }
    std::lock_guard<std::mutex> lk(ret_mu_);
    last_data_id_ = id;
    if (names_.find(id) == names_.end() && e.values != nullptr && !e.values->empty())
        names_.emplace(id, *e.values);
    if (opt_.ha_discovery && announced_.insert(id).second) announce_values_locked(id);
    // A unit that hands over a record answers: online until it falls silent.
    if (available_.insert(id).second) retain(topic(id, "availability"), "online");
    if (RecordView::is_record(e.bytes.size())) {
        // The state is the unit's last record of the batch.
        LastRecord& last = last_record_[id];
        last.bytes.assign(e.bytes.begin(), e.bytes.end());
        last.values.clear();
        for (const NamedValue& v : e.named()) last.values.push_back(v.value);
        last.pending = true;
    }
    records_in_batch_ = true;
}

void MqttLink::batch_end()
{
    bool records = false;
    {
        std::lock_guard<std::mutex> lk(ret_mu_);
        for (auto& [id, last] : last_record_)
            if (last.pending) {
                last.pending = false;
                state_locked(id, last.bytes.data(), last.values);
            }
        queue_changed_locked();
        records = records_in_batch_;
        records_in_batch_ = false;
        if (records) new_records_ = true;
        if (!records && !has_out_) return;
    }
    wake();
}

void MqttLink::state_locked(std::int32_t id, const unsigned char* record,
                            const std::vector<double>& values)
{
    const RecordView r(record);
    const auto names = names_.find(id);
    rapidjson::StringBuffer& buf = scratch();
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("analog");
    w.StartArray();
    for (std::size_t k = 0; k < RecordView::kAnalog; ++k) w.Int(r.analog(k));
    w.EndArray();
    w.Key("stamp");
    const std::string stamp = to_hex(r.stamp().data, r.stamp().size);
    w.String(stamp.data(), static_cast<rapidjson::SizeType>(stamp.size()));
    w.Key("time");
    const std::string& now = utc_now_locked();
    w.String(now.data(), static_cast<rapidjson::SizeType>(now.size()));
    if (names != names_.end() && !names->second.empty()) {
        w.Key("values");
        w.StartObject();
        // As the record's event gave them, else (names given after the
        // record) from the raw values.
        const bool given = values.size() == names->second.size();
        for (std::size_t k = 0; k < names->second.size(); ++k) {
            const ValueName& n = names->second[k];
            if (n.index >= RecordView::kAnalog) continue;
            w.Key(n.name.data(), static_cast<rapidjson::SizeType>(n.name.size()));
            const std::string v =
                number_text(given ? values[k] : scaled_value(n, r.analog(n.index)));
            w.RawValue(v.data(), v.size(), rapidjson::kNumberType);
        }
        w.EndObject();
    }
    w.EndObject();
    topic_.assign(prefix_).append("/");
    append_number(topic_, id);
    topic_.append("/state");
    retained_payload(topic_).assign(buf.GetString(), buf.GetSize());
}

void MqttLink::on_alarm_point(const AlarmPointEvent& e)
{
    std::lock_guard<std::mutex> lk(ret_mu_);
    publish_point_locked(e);
}

void MqttLink::on_first_point(const AlarmPointEvent& e)
{
    std::lock_guard<std::mutex> lk(ret_mu_);
    // A point shown as it stands at the start overwrites what an earlier
    // run left retained, also when it does not change in this one.
    publish_point_locked(e);
    if (!opt_.ha_discovery) return;
    const std::int32_t id = e.data_id;
    const std::string index = std::to_string(e.index);
    const std::string object =
        std::to_string(id) + "_alarm_" + discovery_id(e.alarm_id) + "_" + index;
    Json::Value c = discovery_base(id, object);
    c["name"] = e.text + (e.detail.empty() ? "" : ": " + e.detail);
    c["state_topic"] = topic(id, "alarm/" + level(e.alarm_id) + "/" + index);
    c["value_template"] = "{{ 'ON' if value_json.active else 'OFF' }}";
    c["payload_on"] = "ON";
    c["payload_off"] = "OFF";
    c["device_class"] = "problem";
    retain("homeassistant/binary_sensor/" + node_ + "/" + object + "/config", text(c));
}

void MqttLink::publish_point_locked(const AlarmPointEvent& e)
{
    rapidjson::StringBuffer& buf = scratch();
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("active");
    w.Bool(e.active);
    w.Key("detail");
    w.String(e.detail.data(), static_cast<rapidjson::SizeType>(e.detail.size()));
    w.Key("level");
    w.Int(e.level);
    w.Key("text");
    w.String(e.text.data(), static_cast<rapidjson::SizeType>(e.text.size()));
    w.Key("time");
    const std::string& now = utc_now_locked();
    w.String(now.data(), static_cast<rapidjson::SizeType>(now.size()));
    w.EndObject();
    topic_.assign(prefix_).append("/");
    append_number(topic_, e.data_id);
    topic_.append("/alarm/");
    topic_.append(level(e.alarm_id)).append("/");
    append_number(topic_, e.index);
    // Every change goes out, in order: a raise and its clear in one batch
    // both reach the broker.
    Retained& r = retained_[topic_];
    r.payload.assign(buf.GetString(), buf.GetSize());
    if (online_) {
        out_.push_back(Outgoing{topic_, r.payload, true});
        has_out_ = true;
    }
}

void MqttLink::on_unit_health(const UnitHealthEvent& e)
{
    std::lock_guard<std::mutex> lk(ret_mu_);
    available_.insert(e.data_id);
    retain(topic(e.data_id, "availability"), e.answering ? "online" : "offline");
    Json::Value h(Json::objectValue);
    h["answering"] = e.answering;
    h["adr"] = e.adr;
    if (e.line != nullptr) h["line"] = *e.line;
    if (!e.answering) h["reason"] = e.reason;
    h["late"] = e.late;
    if (e.late) h["late_reason"] = e.late_reason;
    if (!e.since.is_special())
        h["time"] = boost::posix_time::to_iso_extended_string(e.since).substr(0, 19) + "Z";
    retain(topic(e.data_id, "health"), text(h));
}

void MqttLink::on_line_state(const LineStateEvent& e)
{
    Json::Value v(Json::objectValue);
    if (e.line != nullptr) v["line"] = *e.line;
    v["port"] = e.port;
    v["state"] = e.up ? "up" : "down";
    if (!e.since.is_special())
        v["since"] = boost::posix_time::to_iso_extended_string(e.since) + "Z";
    v["retries"] = Json::UInt64(e.retries);
    if (!e.up) v["reason"] = e.reason;
    std::lock_guard<std::mutex> lk(ret_mu_);
    v["time"] = utc_now_locked();
    const std::string t =
        prefix_ + "/status/line/" + level(e.line != nullptr ? *e.line : std::string());
    // Every change goes out, in order: a line down and up again within a
    // batch both reach the broker.
    Retained& r = retained_[t];
    r.payload = text(v);
    if (online_) {
        out_.push_back(Outgoing{t, r.payload, true});
        has_out_ = true;
    }
}

Json::Value MqttLink::discovery_base(std::int32_t data_id, const std::string& object) const
{
    Json::Value c(Json::objectValue);
    c["unique_id"] = node_ + "_" + object;
    // Available while the tool is online and the unit answers.
    Json::Value run(Json::objectValue), unit(Json::objectValue);
    run["topic"] = prefix_ + "/status";
    unit["topic"] = topic(data_id, "availability");
    c["availability"].append(run);
    c["availability"].append(unit);
    c["availability_mode"] = "all";
    c["payload_available"] = "online";
    c["payload_not_available"] = "offline";
    Json::Value device(Json::objectValue);
    device["identifiers"].append(node_ + "_" + std::to_string(data_id));
    device["name"] = prefix_ + " unit " + std::to_string(data_id);
    device["model"] = "air-conditioning unit, CID1 0x60";
    c["device"] = device;
    return c;
}

void MqttLink::announce_values_locked(std::int32_t data_id)
{
    const auto names = names_.find(data_id);
    for (int i = 0; i < kAnalogValues; ++i) {
        const std::string object = std::to_string(data_id) + "_analog_" + std::to_string(i);
        Json::Value c = discovery_base(data_id, object);
        const ValueName* named = nullptr;
        if (names != names_.end())
            for (const ValueName& n : names->second)
                if (n.index == static_cast<unsigned>(i)) named = &n;
        c["state_topic"] = topic(data_id, "state");
        if (named != nullptr) {
            // The value as the site scales it; "values" is also a method
            // of the template's dict, so it is looked up by key.
            c["name"] = named->name;
            c["value_template"] = "{{ value_json['values'][" + jinja_string(named->name) + "] }}";
            if (!named->unit.empty()) c["unit_of_measurement"] = named->unit;
        } else {
            c["name"] = "Analog " + std::to_string(i);
            c["value_template"] = "{{ value_json.analog[" + std::to_string(i) + "] }}";
        }
        c["state_class"] = "measurement";
        retain("homeassistant/sensor/" + node_ + "/" + object + "/config", text(c));
    }
}

void MqttLink::tick(const yd::LineStats& stats, std::uint64_t rounds)
{
    std::lock_guard<std::mutex> lk(ret_mu_);
    stats_ = stats;
    rounds_ = rounds;
}

void MqttLink::set_value_names(std::int32_t data_id, const ValueNames& names)
{
    std::lock_guard<std::mutex> lk(ret_mu_);
    names_[data_id] = names;
    if (announced_.count(data_id) > 0) announce_values_locked(data_id);
}

bool MqttLink::store_acks(bool force)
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

bool MqttLink::publish_records(bool connected)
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
        {
            std::lock_guard<std::mutex> rl(ret_mu_);
            const auto names = names_.find(r.data_id);
            record_payload(r, names != names_.end() ? &names->second : nullptr, payload_);
        }
        record_topic_.assign(prefix_).append("/");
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

void MqttLink::poll_network(std::chrono::milliseconds timeout)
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

void MqttLink::run()
{
    using Clock = std::chrono::steady_clock;
    const auto stats_every = std::chrono::seconds(opt_.stats_s);
    auto next_stats = Clock::now() + stats_every;
    // The back-off of libmosquitto's own loop as this link had it: 1 s
    // after a loss or a failed attempt, then 2 s.
    const auto backoff = [this] {
        const auto d = std::chrono::seconds(std::min(retries_, 2));
        if (retries_ < 2) ++retries_;
        return d;
    };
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

        auto now = Clock::now();
        if (mosquitto_socket(mosq_) < 0) {
            if (had_socket) reconnect_at = now + backoff();
            if (now >= reconnect_at) {
                // Does not wait for the TCP connect: poll sees it done or refused.
                connack_ = false;
                const int rc = mosquitto_reconnect_async(mosq_);
                if (rc == MOSQ_ERR_TLS)
                    tls_failed();
                else if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI)
                    failed("cannot reach " + broker_.host + ":" + std::to_string(broker_.port) +
                           ": " + (rc == MOSQ_ERR_EAI ? "no such host" : std::strerror(errno)));
                if (mosquitto_socket(mosq_) < 0) reconnect_at = now + backoff();
            }
        }
        had_socket = mosquitto_socket(mosq_) >= 0;

        try {
            if (resync_) {
                resync_ = false;
                say("connected to " + broker_.host + ":" + std::to_string(broker_.port));
                // What was in flight is sent again from the outbox.
                store_acks();
                inflight_.clear();
                ahead_.clear();
                cursor_ = 0;
                outbox_more_ = true;
                resync_retained();
            }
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
            if (to_store_.size() >= kStoreAcks || inflight_.empty() || Clock::now() >= store_by_)
                store_acks();
            send_out(connected);
            more = publish_records(connected);
            now = Clock::now();
            const bool idle = inflight_.empty() && ahead_.empty() && to_store_.empty() &&
                              sending_.empty() && other_inflight_.empty();
            if ((draining && idle) || now >= next_stats) {
                std::lock_guard<std::mutex> bl(box_mu_);
                waiting_ = box_->pending();
            }
            if (now >= next_stats && connected) {
                next_stats = now + stats_every;
                Json::Value s(Json::objectValue);
                {
                    std::lock_guard<std::mutex> rl(ret_mu_);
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
                if (opt_.control) {
                    Json::Value k(Json::objectValue);
                    std::lock_guard<std::mutex> rl(ret_mu_);
                    for (const auto& [reason, n] : control_counts_) k[reason] = Json::UInt64(n);
                    s["control"] = k;
                }
                s["time"] = utc_now();
                const std::string payload = text(s);
                const std::string t = prefix_ + "/status/stats";
                mosquitto_publish(mosq_, nullptr, t.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), 0, false);
            }
            if (draining && idle && waiting_ == 0) {
                {
                    std::lock_guard<std::mutex> lk(cb_mu_);
                    drained_ = true;
                }
                cv_.notify_all();
            }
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

void MqttLink::say_goodbye(bool offline)
{
    if (mosquitto_socket(mosq_) < 0) return;
    const bool connected = online_;
    // What the tool handed over last goes out ahead of the status (what the
    // window has no room for is lost with a drain that ran out of time).
    send_out(connected);
    if (offline && connected) {
        const std::string status = prefix_ + "/status";
        mosquitto_publish(mosq_, nullptr, status.c_str(), 7, "offline", 1, true);
    }
    // A disconnect the broker gets is no loss: it keeps the last will.
    mosquitto_disconnect(mosq_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (mosquitto_socket(mosq_) >= 0 && std::chrono::steady_clock::now() < until)
        poll_network(std::chrono::milliseconds(50));
}

void MqttLink::finish(std::chrono::milliseconds drain)
{
    const auto until = std::chrono::steady_clock::now() + drain;
    {
        std::lock_guard<std::mutex> lk(ret_mu_);
        queue_changed_locked();
    }
    {
        std::lock_guard<std::mutex> lk(cb_mu_);
        draining_ = true;
    }
    wake();
    {
        std::unique_lock<std::mutex> lk(cb_mu_);
        // A broker not reached again within the next reconnect or two is not waited for.
        const auto connect_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!drained_ && std::chrono::steady_clock::now() < until &&
               (connected_ || std::chrono::steady_clock::now() < connect_by))
            cv_.wait_for(lk, std::chrono::milliseconds(20));
        // The link's thread says offline and disconnects as it ends.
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

LinkCounts MqttLink::counts()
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
