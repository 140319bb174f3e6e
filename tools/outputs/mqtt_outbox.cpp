// SPDX-License-Identifier: MIT
#include "tools/outputs/mqtt_outbox.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "tools/json_events.h"
#include "tools/record_view.h"

namespace tool {

// Holds the records that wait for the broker's acknowledgement, in the history database or in
// memory, and turns them into payloads. Reading a page with after() removes nothing: the reader
// passes the last key it saw to get the next page, and acked() settles records later, in whatever
// order the answers come. In memory the keys run without gaps, which acked() relies on to find a
// record by subtraction.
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
    // through_ passes dropped records too. A drop can bring an acknowledged record to the front,
    // and that one is not counted lost: with a bound of 3 and key 2 acknowledged, pushing 4 drops
    // 1 as lost, and pushing 5 drops 2 without a count.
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
            // Set on the copy only; the view points into run_, so the page must not outlive this
            // outbox.
            out.back().run = run_;
        }
    }
    return out;
}

void MemoryOutbox::acked(const std::vector<std::int64_t>& keys)
{
    for (const std::int64_t k : keys) {
        // A key below the front has already left the queue, for instance dropped for the bound
        // before its acknowledgement came. With 5 at the front, key 7 is at index 2.
        if (queue_.empty() || k < queue_.front().rec.key) continue;
        const auto i = static_cast<std::size_t>(k - queue_.front().rec.key);
        if (i < queue_.size()) queue_[i].acked = true;
    }
    trim();
}

void MemoryOutbox::trim()
{
    // Stops at the first unacknowledged record: if 6 is acknowledged before 5, both stay until 5
    // is, and then through_ moves to 6.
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
    // The random part tells apart runs started within the same second.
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
    // Six fields mean the text ended with the seconds. A seventh is the character after them, and
    // only a fraction's point is allowed, so a time with a Z or an offset is not taken for local
    // time.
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

std::string record_payload(const PendingRecord& r, const ValueNames* names)
{
    std::string out;
    record_payload(r, names, out);
    return out;
}

void record_payload(const PendingRecord& r, const ValueNames* names, std::string& out)
{
    // The record event's own writer, one per thread, its buffers kept.
    thread_local RecordWriter writer;
    // The rows of one second share their time: its text is taken once.
    thread_local std::string local_of, utc;
    // Both strings start empty, so an empty time matches at once and gives the empty text
    // utc_of_local would return.
    if (r.time != local_of) {
        utc = utc_of_local(r.time);
        local_of = r.time;
    }
    RecordWriter::Delivery delivery;
    delivery.seq = r.seq;
    delivery.run = r.run;
    delivery.time = utc;
    out.clear();
    writer.append(out, r.data_type, r.data_id, r.line, r.bytes.data(), r.bytes.size(), names,
                  &delivery);
}

}  // namespace tool
