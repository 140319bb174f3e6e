// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/api/host_api.h"
#include "host/standin/history_store.h"

struct sqlite3;
struct sqlite3_stmt;

/** How much of the history is kept; 0: no bound of that kind. */
struct HistoryRetention {
    int keep_days = 0;             // rows whose time is older than this many days go
    std::uint64_t keep_bytes = 0;  // the database (its pages in use and the WAL) under this
    bool any() const { return keep_days > 0 || keep_bytes > 0; }
};

/** What one pass of the pruner did, and the database after it. */
struct PruneResult {
    std::uint64_t pruned = 0;          // rows removed
    std::uint64_t pruned_waiting = 0;  // of them, rows the MQTT outbox still waited for
    std::uint64_t bytes = 0;           // the database's size after the pass
};

/** A time as the unit's records carry it, in local time: 2026-12-18T11:30:26. */
HOST_API std::string local_time_text(std::chrono::system_clock::time_point t);

/** Removes rows from a history, oldest (by id) first, on a connection of its
 *  own, in transactions of at most `batch` rows so that the tool's writer
 *  never waits long. The database is one HistoryStore has opened for
 *  writing. Rows the MQTT outbox waits for (above mqtt_mark, not in
 *  mqtt_acked) are never removed for their age, and for the size only when
 *  every row before them is gone and the bound is still exceeded (the
 *  outbox publishes oldest first: the oldest rows are the ones published).
 *  Failures throw HistoryError naming the file. */
class HOST_API HistoryPruner {
public:
    HistoryPruner(const std::string& path, HistoryRetention retention, std::size_t batch = 1000);
    ~HistoryPruner();
    HistoryPruner(const HistoryPruner&) = delete;
    HistoryPruner& operator=(const HistoryPruner&) = delete;

    /** One pass: the rows older than keep_days before now, then the oldest
     *  rows until the pages in use are within keep_bytes; the pages freed
     *  returned to the file system (incremental vacuum), the WAL
     *  checkpointed and truncated. */
    PruneResult prune(std::chrono::system_clock::time_point now);
    /** The size as history_bytes() (history_store.h) counts it. */
    std::uint64_t bytes();

private:
    [[noreturn]] void fail(const std::string& what) const;
    void release();
    void exec(const char* sql);
    std::int64_t scalar(sqlite3_stmt* st);
    std::uint64_t pages_in_use();
    // Removes up to batch_ rows chosen by st (which yields ids, and whether
    // the outbox waits for each) in one transaction, counted into out;
    // false when st chose none.
    bool remove(sqlite3_stmt* st, PruneResult& out);
    void vacuum();

    std::string path_;
    HistoryRetention retention_;
    std::size_t batch_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* mark_ = nullptr;
    sqlite3_stmt* old_ = nullptr;
    sqlite3_stmt* oldest_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* unack_ = nullptr;
    sqlite3_stmt* page_count_ = nullptr;
    sqlite3_stmt* freelist_ = nullptr;
    sqlite3_stmt* page_size_ = nullptr;
    bool incremental_ = false;
};

/** Runs a HistoryPruner on a thread of its own: a pass at the start and
 *  then every `every`, or at once when asked. A failing pass is given to
 *  tell (once for each distinct failure) and tried again at the next; so is
 *  a pass that removed rows the outbox waited for, with their number. */
class HOST_API HistoryPruneThread {
public:
    /** Totals since the start. */
    struct Totals {
        std::uint64_t pruned = 0;
        std::uint64_t pruned_waiting = 0;
        std::uint64_t passes = 0;
    };

    HistoryPruneThread(const std::string& path, HistoryRetention retention,
                       std::chrono::seconds every = std::chrono::seconds(60),
                       std::function<void(const std::string&)> tell = {});
    /** Stops the thread; a pass under way ends first. */
    ~HistoryPruneThread();
    HistoryPruneThread(const HistoryPruneThread&) = delete;
    HistoryPruneThread& operator=(const HistoryPruneThread&) = delete;

    /** Runs a pass now and returns the totals once it has ended. */
    Totals prune_now();
    Totals totals() const;

private:
    void run();

    std::unique_ptr<HistoryPruner> pruner_;
    std::chrono::seconds every_;
    std::function<void(const std::string&)> tell_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, done_;
    bool stop_ = false;
    std::uint64_t asked_ = 0;   // passes asked for by prune_now()
    std::uint64_t served_ = 0;  // of them, those ended
    Totals totals_;
    std::string told_;
    std::thread thread_;
};
