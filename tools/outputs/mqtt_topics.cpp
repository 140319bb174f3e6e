// SPDX-License-Identifier: MIT
#include "tools/outputs/mqtt_topics.h"

#include <unistd.h>

#include <mosquitto.h>

#include <cctype>
#include <charconv>
#include <ctime>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/record.h"
#include "tools/errors.h"
#include "tools/record_view.h"
#include "tools/text.h"

namespace tool {

namespace {

std::string utc_text(std::time_t t)
{
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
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

}  // namespace

std::string mqtt_level(std::string s)
{
    for (char& c : s)
        if (c == '/' || c == '+' || c == '#') c = '_';
    return s.empty() ? "_" : s;
}

std::string mqtt_host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string mqtt_utc_now()
{
    return utc_text(std::time(nullptr));
}

MqttTopics::MqttTopics(const MqttOptions& opt) : ha_discovery_(opt.ha_discovery)
{
    json_["indentation"] = "";
    json_["emitUTF8"] = true;
    json_["precision"] = 7;
    prefix_ = opt.prefix.empty() ? "veldrano/" + mqtt_level(mqtt_host_name()) : opt.prefix;
    while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
    if (prefix_.empty() || mosquitto_pub_topic_check(prefix_.c_str()) != MOSQ_ERR_SUCCESS)
        throw BadInput("--mqtt-prefix: not a topic to publish under: " + opt.prefix);
    node_ = discovery_id(prefix_);
}

void MqttTopics::on_record(const RecordEvent& e)
{
    const std::int32_t id = e.data_id;
    std::lock_guard<std::mutex> lk(mu_);
    if (names_.find(id) == names_.end() && e.values != nullptr && !e.values->empty())
        names_.emplace(id, *e.values);
    if (ha_discovery_ && announced_.insert(id).second) announce_values_locked(id);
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

MqttTopics::BatchEnd MqttTopics::batch_end()
{
    BatchEnd end;
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, last] : last_record_)
        if (last.pending) {
            last.pending = false;
            state_locked(id, last.bytes.data(), last.values);
        }
    queue_changed_locked();
    end.records = records_in_batch_;
    records_in_batch_ = false;
    end.waiting = has_out_;
    return end;
}

void MqttTopics::queue_changed()
{
    std::lock_guard<std::mutex> lk(mu_);
    queue_changed_locked();
}

void MqttTopics::hand_over(MqttOutgoing o)
{
    std::lock_guard<std::mutex> lk(mu_);
    out_.push_back(std::move(o));
    has_out_ = true;
}

void MqttTopics::record_payload(const PendingRecord& r, std::string& out)
{
    std::lock_guard<std::mutex> lk(mu_);
    const auto names = names_.find(r.data_id);
    tool::record_payload(r, names != names_.end() ? &names->second : nullptr, out);
}

void MqttTopics::take_out(std::deque<MqttOutgoing>& sending)
{
    if (!has_out_) return;
    std::lock_guard<std::mutex> lk(mu_);
    for (MqttOutgoing& o : out_) sending.push_back(std::move(o));
    out_.clear();
    has_out_ = false;
}

void MqttTopics::resync(std::deque<MqttOutgoing>& sending)
{
    std::lock_guard<std::mutex> lk(mu_);
    // The retained values as they stand now; the changes waiting are older,
    // and what changes from here on is handed over after them.
    std::deque<MqttOutgoing> kept;
    for (MqttOutgoing& o : sending)
        if (!o.retain) kept.push_back(std::move(o));
    for (MqttOutgoing& o : out_)
        if (!o.retain) kept.push_back(std::move(o));
    sending.swap(kept);
    out_.clear();
    has_out_ = false;
    for (auto& [t, r] : retained_) {
        r.changed = false;
        sending.push_back(MqttOutgoing{t, r.payload, true});
    }
    changed_.clear();
}

std::string& MqttTopics::retained_payload(const std::string& t)
{
    // Under mu_. The topic goes out at the end of the batch, with the
    // last payload the batch gave it.
    auto it = retained_.find(t);
    if (it == retained_.end()) it = retained_.emplace(t, Retained{}).first;
    if (!it->second.changed) {
        it->second.changed = true;
        changed_.push_back(&*it);
    }
    return it->second.payload;
}

void MqttTopics::retain(const std::string& t, const std::string& payload)
{
    retained_payload(t) = payload;
}

void MqttTopics::queue_changed_locked()
{
    // While the broker is away the map holds the last of each topic and the
    // reconnect sends them; libmosquitto's queue would keep every one.
    const bool online = online_;
    for (auto* e : changed_) {
        e->second.changed = false;
        if (online) out_.push_back(MqttOutgoing{e->first, e->second.payload, true});
    }
    changed_.clear();
    if (!out_.empty()) has_out_ = true;
}

const std::string& MqttTopics::utc_now_locked()
{
    const std::time_t t = std::time(nullptr);
    if (t != utc_of_) {
        utc_ = utc_text(t);
        utc_of_ = t;
    }
    return utc_;
}

void MqttTopics::state_locked(std::int32_t id, const unsigned char* record,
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

void MqttTopics::on_alarm_point(const AlarmPointEvent& e)
{
    std::lock_guard<std::mutex> lk(mu_);
    publish_point_locked(e);
}

void MqttTopics::on_first_point(const AlarmPointEvent& e)
{
    std::lock_guard<std::mutex> lk(mu_);
    // A point shown as it stands at the start overwrites what an earlier
    // run left retained, also when it does not change in this one.
    publish_point_locked(e);
    if (!ha_discovery_) return;
    const std::int32_t id = e.data_id;
    const std::string index = std::to_string(e.index);
    const std::string object =
        std::to_string(id) + "_alarm_" + discovery_id(e.alarm_id) + "_" + index;
    Json::Value c = discovery_base(id, object);
    c["name"] = e.text + (e.detail.empty() ? "" : ": " + e.detail);
    c["state_topic"] = topic(id, "alarm/" + mqtt_level(e.alarm_id) + "/" + index);
    c["value_template"] = "{{ 'ON' if value_json.active else 'OFF' }}";
    c["payload_on"] = "ON";
    c["payload_off"] = "OFF";
    c["device_class"] = "problem";
    retain("homeassistant/binary_sensor/" + node_ + "/" + object + "/config", text(c));
}

void MqttTopics::publish_point_locked(const AlarmPointEvent& e)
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
    topic_.append(mqtt_level(e.alarm_id)).append("/");
    append_number(topic_, e.index);
    // Every change goes out, in order: a raise and its clear in one batch
    // both reach the broker.
    Retained& r = retained_[topic_];
    r.payload.assign(buf.GetString(), buf.GetSize());
    if (online_) {
        out_.push_back(MqttOutgoing{topic_, r.payload, true});
        has_out_ = true;
    }
}

void MqttTopics::on_unit_health(const UnitHealthEvent& e)
{
    std::lock_guard<std::mutex> lk(mu_);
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

void MqttTopics::on_line_state(const LineStateEvent& e)
{
    Json::Value v(Json::objectValue);
    if (e.line != nullptr) v["line"] = *e.line;
    v["port"] = e.port;
    v["state"] = e.up ? "up" : "down";
    if (!e.since.is_special())
        v["since"] = boost::posix_time::to_iso_extended_string(e.since) + "Z";
    v["retries"] = Json::UInt64(e.retries);
    if (!e.up) v["reason"] = e.reason;
    std::lock_guard<std::mutex> lk(mu_);
    v["time"] = utc_now_locked();
    const std::string t =
        prefix_ + "/status/line/" + mqtt_level(e.line != nullptr ? *e.line : std::string());
    // Every change goes out, in order: a line down and up again within a
    // batch both reach the broker.
    Retained& r = retained_[t];
    r.payload = text(v);
    if (online_) {
        out_.push_back(MqttOutgoing{t, r.payload, true});
        has_out_ = true;
    }
}

Json::Value MqttTopics::discovery_base(std::int32_t data_id, const std::string& object) const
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

void MqttTopics::announce_values_locked(std::int32_t data_id)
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

void MqttTopics::set_value_names(std::int32_t data_id, const ValueNames& names)
{
    std::lock_guard<std::mutex> lk(mu_);
    names_[data_id] = names;
    if (announced_.count(data_id) > 0) announce_values_locked(data_id);
}

std::string MqttTopics::topic(std::int32_t data_id, const std::string& rest) const
{
    return prefix_ + "/" + std::to_string(data_id) + "/" + rest;
}

std::string MqttTopics::text(const Json::Value& v) const
{
    return Json::writeString(json_, v);
}

}  // namespace tool
