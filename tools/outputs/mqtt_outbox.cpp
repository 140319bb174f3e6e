// SPDX-License-Identifier: MIT
#include "tools/outputs/mqtt_outbox.h"

#include <cstdio>
#include <ctime>
#include <random>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tools/json_events.h"
#include "tools/record_view.h"

namespace tool {

std::vector<PendingRecord> SqliteOutbox::after(std::int64_t after, std::size_t n)
{
    std::vector<PendingRecord> out;
    for (HistoryRow& row : history_.after(after, n)) {
        PendingRecord r;
        r.key = row.row_id;
        r.seq = row.row_id;
        r.data_id = row.data_id;
        r.data_type = row.data_type;
        r.line = std::move(row.line);
        r.time = std::move(row.time);
        r.bytes = std::move(row.record);
        out.push_back(std::move(r));
    }
    return out;
}

void MemoryOutbox::push(PendingRecord r)
{
    Item it;
    it.rec = std::move(r);
    it.rec.key = next_++;
    it.rec.seq = ++seq_[it.rec.data_id];
    queue_.push_back(std::move(it));
    while (queue_.size() > bound_) {
        if (!queue_.front().acked) ++lost_;
        through_ = queue_.front().rec.key;
        queue_.pop_front();
    }
}

std::vector<PendingRecord> MemoryOutbox::after(std::int64_t after, std::size_t n)
{
    std::vector<PendingRecord> out;
    for (const Item& it : queue_) {
        if (out.size() >= n) break;
        if (it.rec.key > after && !it.acked) {
            out.push_back(it.rec);
            out.back().run = run_;
        }
    }
    return out;
}

void MemoryOutbox::acked(const std::vector<std::int64_t>& keys)
{
    for (const std::int64_t k : keys) {
        if (queue_.empty() || k < queue_.front().rec.key) continue;
        const auto i = static_cast<std::size_t>(k - queue_.front().rec.key);
        if (i < queue_.size()) queue_[i].acked = true;
    }
    trim();
}

void MemoryOutbox::trim()
{
    while (!queue_.empty() && queue_.front().acked) {
        through_ = queue_.front().rec.key;
        queue_.pop_front();
    }
}

std::string new_run_id()
{
    const std::time_t t = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
    std::random_device random;
    char id[48];
    std::snprintf(id, sizeof id, "%s-%08x", when, static_cast<unsigned>(random()));
    return id;
}

std::string utc_of_local(const std::string& local)
{
    std::tm tm{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char end = 0;
    const int got =
        std::sscanf(local.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &end);
    if (got < 6 || (got == 7 && end != '.')) return {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;  // the zone's rule for that day
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return {};
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void put_string(Writer& w, const std::string& s)
{
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void put_bytes(Writer& w, RecordBytes bytes)
{
    w.StartArray();
    for (const unsigned char b : bytes) w.Uint(b);
    w.EndArray();
}

// A number as standard output writes it.
void put_number(Writer& w, double v)
{
    const std::string t = number_text(v);
    w.RawValue(t.data(), t.size(), rapidjson::kNumberType);
}

}  // namespace

std::string record_payload(const PendingRecord& r, const ValueNames* names)
{
    std::string out;
    record_payload(r, names, out);
    return out;
}

void record_payload(const PendingRecord& r, const ValueNames* names, std::string& out)
{
    // Members in name order, as on standard output; one writer's buffer
    // per thread, kept.
    thread_local rapidjson::StringBuffer buf;
    buf.Clear();
    Writer w(buf);
    const bool full = RecordView::is_record(r.bytes.size());
    const RecordView v(r.bytes.data());
    w.StartObject();
    if (full) {
        w.Key("alarms");
        put_bytes(w, v.alarms());
        w.Key("analog");
        w.StartArray();
        for (std::size_t k = 0; k < RecordView::kAnalog; ++k) w.Int(v.analog(k));
        w.EndArray();
    }
    w.Key("data_id");
    w.Int(r.data_id);
    w.Key("data_type");
    w.Int(r.data_type);
    w.Key("event");
    w.String("record");
    w.Key("hex");
    put_string(w, to_hex(r.bytes.data(), r.bytes.size()));
    if (!r.line.empty()) {
        w.Key("line");
        put_string(w, r.line);
    }
    if (full) {
        w.Key("params");
        put_bytes(w, v.params());
    }
    if (!r.run.empty()) {
        w.Key("run");
        w.String(r.run.data(), static_cast<rapidjson::SizeType>(r.run.size()));
    }
    w.Key("seq");
    w.Int64(r.seq);
    if (full) {
        w.Key("stamp");
        put_string(w, to_hex(v.stamp().data, v.stamp().size));
        w.Key("status");
        put_bytes(w, v.status());
    }
    w.Key("time");
    // The rows of one second share their time: its text is taken once.
    thread_local std::string local_of, utc;
    if (r.time != local_of) {
        utc = utc_of_local(r.time);
        local_of = r.time;
    }
    const std::string& time = utc;
    if (time.empty())
        w.Null();
    else
        put_string(w, time);
    if (full && names != nullptr && !names->empty()) {
        w.Key("values");
        w.StartArray();
        for (const ValueName& n : *names) {
            w.StartObject();
            w.Key("index");
            w.Uint(n.index);
            w.Key("name");
            put_string(w, n.name);
            w.Key("unit");
            put_string(w, n.unit);
            w.Key("value");
            put_number(w, static_cast<double>(v.analog(n.index)) * n.scale);
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    out.assign(buf.GetString(), buf.GetSize());
}

}  // namespace tool
