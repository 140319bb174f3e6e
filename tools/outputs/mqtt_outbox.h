// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/api/host_api.h"
#include "host/standin/history_outbox.h"
#include "tools/events.h"

namespace tool {

/** A record waiting for the broker's acknowledgement. */
struct PendingRecord {
    std::int64_t key = 0;  // the history row, or a number in memory
    std::int64_t seq = 0;
    // Without a history the run's id: MemoryOutbox's own, valid while it
    // lives, and not held by each record waiting. Empty with a history.
    std::string_view run;
    std::int32_t data_id = 0;
    int data_type = 0;
    std::string line;
    std::string time;  // the history row's: local time, "2026-12-18T11:30:26"
    std::vector<unsigned char> bytes;
};

/** The record's payload: the record event as on standard output ("line",
 *  and "values" with names), with "seq", "run" when it has one, and
 *  "time", the row's time in UTC ("2026-12-18T03:30:26Z"; null when it is
 *  no time). */
std::string record_payload(const PendingRecord& r, const ValueNames* names);
/** The same into out, whose buffer is kept. */
void record_payload(const PendingRecord& r, const ValueNames* names, std::string& out);

/** Local time as ISO 8601 ("2026-12-18T11:30:26", fractions ignored) in
 *  UTC with its offset, "2026-12-18T03:30:26Z"; empty when it is no time. */
std::string utc_of_local(const std::string& local);

/** Records not yet acknowledged, read oldest first in pages. */
class Outbox {
public:
    virtual ~Outbox() = default;
    /** Up to n unacknowledged records with a key above after, oldest first. */
    virtual std::vector<PendingRecord> after(std::int64_t after, std::size_t n) = 0;
    /** The broker acknowledged these records. */
    virtual void acked(const std::vector<std::int64_t>& keys) = 0;
    /** Every key up to this one is acknowledged. */
    virtual std::int64_t acked_through() = 0;
    /** Records not yet acknowledged. */
    virtual std::uint64_t pending() = 0;
    /** Records dropped unacknowledged (memory only). */
    virtual std::uint64_t lost() const { return 0; }
};

/** The outbox in the history database (HistoryOutbox): the rows the
 *  broker has not acknowledged, from the mark the first use on a database
 *  sets at its last row. Its own connection, for a thread of its own. A
 *  record's seq is its row id. */
class SqliteOutbox : public Outbox {
public:
    explicit SqliteOutbox(const std::string& path) : history_(path) {}

    std::vector<PendingRecord> after(std::int64_t after, std::size_t n) override;
    void acked(const std::vector<std::int64_t>& keys) override { history_.ack(keys); }
    std::int64_t acked_through() override { return history_.acked_through(); }
    std::uint64_t pending() override { return history_.pending(); }

private:
    HistoryOutbox history_;
};

/** An id for a run, fixed at its start: the UTC time and a random part,
 *  "20261219T055627Z-3f9a1c2b". */
std::string new_run_id();

/** The outbox without a history (--no-db): at most bound records; when
 *  full, the oldest is dropped and counted lost. seq counts per data id
 *  from 1 in each run, and every record carries the run's id, so that seq
 *  and run together are new in every run. */
class MemoryOutbox : public Outbox {
public:
    explicit MemoryOutbox(std::size_t bound, std::string run = new_run_id())
        : bound_(bound), run_(std::move(run))
    {
    }
    const std::string& run() const { return run_; }

    /** Adds a record (its key and seq given here); thread-safe only under
     *  the caller's lock. */
    void push(PendingRecord r);

    std::vector<PendingRecord> after(std::int64_t after, std::size_t n) override;
    void acked(const std::vector<std::int64_t>& keys) override;
    std::int64_t acked_through() override { return through_; }
    std::uint64_t pending() override { return queue_.size(); }
    std::uint64_t lost() const override { return lost_; }

private:
    struct Item {
        PendingRecord rec;
        bool acked = false;
    };
    void trim();
    std::size_t bound_;
    std::string run_;
    std::deque<Item> queue_;
    std::int64_t next_ = 1;
    std::int64_t through_ = 0;
    std::uint64_t lost_ = 0;
    std::map<std::int32_t, std::int64_t> seq_;
};

}  // namespace tool
