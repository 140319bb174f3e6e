// SPDX-License-Identifier: MIT
#include "tools/outputs/mqtt_outbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tools/json_events.h"
#include "tools/record_view.h"

namespace tool {

SqliteOutbox::SqliteOutbox(const std::string& path) : path_(path)
{
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        fail("cannot open the MQTT outbox: " + msg);
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA synchronous=NORMAL");
    exec(
        "INSERT OR IGNORE INTO mqtt_mark(id, row_id) "
        "SELECT 1, coalesce(max(id), 0) FROM history");
    const auto prepare = [&](const char* sql, sqlite3_stmt*& st) {
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
            fail(std::string("cannot read the MQTT outbox: ") + sqlite3_errmsg(db_));
    };
    prepare(
        "SELECT h.id, h.data_id, h.data_type, h.time, h.record, h.line FROM history h "
        "WHERE h.id > max(?1, (SELECT row_id FROM mqtt_mark WHERE id = 1)) "
        "AND NOT EXISTS (SELECT 1 FROM mqtt_acked a WHERE a.row_id = h.id) "
        "ORDER BY h.id LIMIT ?2",
        page_);
    prepare("INSERT OR IGNORE INTO mqtt_acked(row_id) VALUES(?1)", ack_);
    // The mark moves up to the row before the oldest one still waiting.
    prepare(
        "UPDATE mqtt_mark SET row_id = coalesce("
        "(SELECT min(h.id) - 1 FROM history h WHERE h.id > mqtt_mark.row_id "
        "AND NOT EXISTS (SELECT 1 FROM mqtt_acked a WHERE a.row_id = h.id)), "
        "(SELECT max(id) FROM history), row_id) WHERE id = 1",
        advance_);
    prepare("DELETE FROM mqtt_acked WHERE row_id <= (SELECT row_id FROM mqtt_mark WHERE id = 1)",
            compact_);
    prepare("SELECT row_id FROM mqtt_mark WHERE id = 1", mark_);
    prepare(
        "SELECT (SELECT count(*) FROM history WHERE id > m.row_id) - "
        "(SELECT count(*) FROM mqtt_acked WHERE row_id > m.row_id) "
        "FROM mqtt_mark m WHERE m.id = 1",
        pending_);
}

SqliteOutbox::~SqliteOutbox()
{
    for (sqlite3_stmt* st : {page_, ack_, advance_, compact_, mark_, pending_})
        sqlite3_finalize(st);
    sqlite3_close_v2(db_);
}

void SqliteOutbox::fail(const std::string& what) const
{
    throw std::runtime_error(path_ + ": " + what);
}

void SqliteOutbox::exec(const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        fail("MQTT outbox: " + msg);
    }
}

std::int64_t SqliteOutbox::scalar(sqlite3_stmt* st)
{
    const int rc = sqlite3_step(st);
    const std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) fail(std::string("cannot read the MQTT outbox: ") + sqlite3_errmsg(db_));
    return v;
}

std::vector<PendingRecord> SqliteOutbox::after(std::int64_t after, std::size_t n)
{
    std::vector<PendingRecord> out;
    sqlite3_bind_int64(page_, 1, after);
    sqlite3_bind_int64(page_, 2, static_cast<sqlite3_int64>(n));
    int rc;
    while ((rc = sqlite3_step(page_)) == SQLITE_ROW) {
        PendingRecord r;
        r.key = sqlite3_column_int64(page_, 0);
        r.seq = r.key;
        r.data_id = sqlite3_column_int(page_, 1);
        r.data_type = sqlite3_column_int(page_, 2);
        if (const unsigned char* t = sqlite3_column_text(page_, 3))
            r.time = reinterpret_cast<const char*>(t);
        const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(page_, 4));
        const auto len = static_cast<std::size_t>(sqlite3_column_bytes(page_, 4));
        if (b != nullptr) r.bytes.assign(b, b + len);
        if (const unsigned char* l = sqlite3_column_text(page_, 5))
            r.line = reinterpret_cast<const char*>(l);
        out.push_back(std::move(r));
    }
    const std::string msg = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
    sqlite3_reset(page_);
    if (rc != SQLITE_DONE) fail("cannot read the MQTT outbox: " + msg);
    return out;
}

void SqliteOutbox::acked(const std::vector<std::int64_t>& keys)
{
    if (keys.empty()) return;
    exec("BEGIN IMMEDIATE");
    try {
        for (const std::int64_t k : keys) {
            sqlite3_bind_int64(ack_, 1, k);
            const int rc = sqlite3_step(ack_);
            sqlite3_reset(ack_);
            if (rc != SQLITE_DONE) fail(std::string("cannot store an ack: ") + sqlite3_errmsg(db_));
        }
        for (sqlite3_stmt* st : {advance_, compact_}) {
            const int rc = sqlite3_step(st);
            sqlite3_reset(st);
            if (rc != SQLITE_DONE) fail(std::string("cannot store an ack: ") + sqlite3_errmsg(db_));
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t SqliteOutbox::acked_through()
{
    return scalar(mark_);
}

std::uint64_t SqliteOutbox::pending()
{
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, scalar(pending_)));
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
            out.back().run = run_;  // given here, not held by every record waiting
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
    // Members in name order, as on standard output.
    rapidjson::StringBuffer buf;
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
        put_string(w, r.run);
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
    const std::string time = utc_of_local(r.time);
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
    return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace tool
