// SPDX-License-Identifier: MIT
#include "host/standin/history_retention.h"

#include <sqlite3.h>

#include <ctime>
#include <limits>
#include <utility>
#include <vector>

namespace {

// The pages freed in one transaction of the incremental vacuum: a few ms of
// the write lock.
constexpr int kVacuumPages = 256;

}  // namespace

std::string local_time_text(std::chrono::system_clock::time_point t)
{
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(text, n);
}

HistoryPruner::HistoryPruner(const std::string& path, HistoryRetention retention, std::size_t batch)
    : path_(path), retention_(retention), batch_(batch == 0 ? 1 : batch)
{
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        fail("cannot open for pruning: " + msg);
    }
    try {
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA synchronous=NORMAL");
        incremental_ = pragma_value(db_, "PRAGMA auto_vacuum") == 2;
        const auto prepare = [&](const char* sql, sqlite3_stmt*& st) {
            if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
                fail(std::string("cannot prune: ") + sqlite3_errmsg(db_));
        };
        // No outbox yet: no row waits (its first use marks the rows there).
        prepare("SELECT coalesce((SELECT row_id FROM mqtt_mark WHERE id = 1), ?1)", mark_);
        // Each yields the ids to remove, oldest first, and whether the outbox
        // waits for each. For the age, the rows up to the outbox's mark; the
        // few acknowledged out of turn above it go once the mark passes them.
        prepare("SELECT id, 0 FROM history WHERE id <= ?1 AND time < ?2 ORDER BY id LIMIT ?3",
                old_);
        // For the size, the oldest rows. The outbox publishes oldest first, so
        // these are every row up to its mark before any it waits for.
        prepare(
            "SELECT h.id, h.id > ?1 AND NOT EXISTS "
            "(SELECT 1 FROM mqtt_acked a WHERE a.row_id = h.id) "
            "FROM history h ORDER BY h.id LIMIT ?3",
            oldest_);
        prepare("DELETE FROM history WHERE id = ?1", delete_);
        // Kept in step with the rows, or the outbox would count an
        // acknowledgement of a row that is gone against those waiting.
        prepare("DELETE FROM mqtt_acked WHERE row_id = ?1", unack_);
        prepare("PRAGMA page_count", page_count_);
        prepare("PRAGMA freelist_count", freelist_);
        prepare("PRAGMA page_size", page_size_);
    } catch (...) {
        release();
        throw;
    }
}

HistoryPruner::~HistoryPruner()
{
    release();
}

void HistoryPruner::release()
{
    for (sqlite3_stmt** st :
         {&mark_, &old_, &oldest_, &delete_, &unack_, &page_count_, &freelist_, &page_size_}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void HistoryPruner::fail(const std::string& what) const
{
    throw HistoryError(path_ + ": " + what);
}

void HistoryPruner::exec(const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        if (sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        fail(std::string("cannot prune: ") + msg);
    }
}

std::int64_t HistoryPruner::scalar(sqlite3_stmt* st)
{
    const int rc = sqlite3_step(st);
    const std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    const std::string msg = rc == SQLITE_ROW ? std::string() : sqlite3_errmsg(db_);
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) fail("cannot prune: " + msg);
    return v;
}

std::uint64_t HistoryPruner::pages_in_use()
{
    const std::int64_t pages = scalar(page_count_) - scalar(freelist_);
    return static_cast<std::uint64_t>(pages > 0 ? pages : 0) *
           static_cast<std::uint64_t>(scalar(page_size_));
}

std::uint64_t HistoryPruner::bytes()
{
    return history_bytes(db_);
}

bool HistoryPruner::remove(sqlite3_stmt* st, PruneResult& out)
{
    // The ids are read first, outside the write lock: only the deletes
    // hold it.
    sqlite3_bind_int64(mark_, 1, std::numeric_limits<sqlite3_int64>::max());
    const std::int64_t mark = scalar(mark_);
    sqlite3_bind_int64(st, 1, mark);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(batch_));
    std::vector<std::pair<std::int64_t, bool>> ids;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        ids.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int(st, 1) != 0);
    const std::string msg = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) fail("cannot prune: " + msg);
    if (ids.empty()) return false;

    exec("BEGIN IMMEDIATE");
    PruneResult removed;
    for (const auto& [id, waits] : ids) {
        for (sqlite3_stmt* del : {delete_, unack_}) {
            sqlite3_bind_int64(del, 1, id);
            const int r = sqlite3_step(del);
            const std::string m = r == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
            sqlite3_reset(del);
            if (r != SQLITE_DONE) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                fail("cannot prune: " + m);
            }
            if (del == delete_ && sqlite3_changes(db_) > 0) {
                ++removed.pruned;
                if (waits) ++removed.pruned_waiting;
            }
        }
    }
    exec("COMMIT");
    out.pruned += removed.pruned;
    out.pruned_waiting += removed.pruned_waiting;
    // Rows another pruner on the database took first count as seen.
    return true;
}

void HistoryPruner::vacuum()
{
    if (!incremental_) return;
    // Bounded: each round frees kVacuumPages or ends the list.
    const std::string sql = "PRAGMA incremental_vacuum(" + std::to_string(kVacuumPages) + ")";
    for (int round = 0; round < 1 << 20 && scalar(freelist_) > 0; ++round) exec(sql.c_str());
}

PruneResult HistoryPruner::prune(std::chrono::system_clock::time_point now)
{
    PruneResult out;
    if (retention_.keep_days > 0) {
        const std::string cutoff =
            local_time_text(now - std::chrono::hours(24) * retention_.keep_days);
        sqlite3_bind_text(old_, 2, cutoff.c_str(), -1, SQLITE_TRANSIENT);
        while (remove(old_, out)) {
        }
    }
    if (retention_.keep_bytes > 0) {
        while (pages_in_use() > retention_.keep_bytes)
            if (!remove(oldest_, out)) break;  // no rows left
    }
    vacuum();
    // The pages the WAL holds go into the file, and the WAL back to nothing.
    // Busy (a reader on an older snapshot): the next pass.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    out.bytes = bytes();
    return out;
}

HistoryPruneThread::HistoryPruneThread(const std::string& path, HistoryRetention retention,
                                       std::chrono::seconds every,
                                       std::function<void(const std::string&)> tell)
    : pruner_(std::make_unique<HistoryPruner>(path, retention)),
      every_(every),
      tell_(std::move(tell)),
      thread_([this] { run(); })
{
}

HistoryPruneThread::~HistoryPruneThread()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

HistoryPruneThread::Totals HistoryPruneThread::prune_now()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t mine = ++asked_;
    wake_.notify_all();
    done_.wait(lock, [&] { return served_ >= mine || stop_; });
    return totals_;
}

HistoryPruneThread::Totals HistoryPruneThread::totals() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

void HistoryPruneThread::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const std::uint64_t serving = asked_;
        lock.unlock();
        PruneResult r;
        std::string failure;
        try {
            r = pruner_->prune(std::chrono::system_clock::now());
        } catch (const HistoryError& e) {
            failure = e.what();
        }
        lock.lock();
        totals_.pruned += r.pruned;
        totals_.pruned_waiting += r.pruned_waiting;
        ++totals_.passes;
        served_ = serving;
        done_.notify_all();
        if (r.pruned_waiting > 0 && tell_)
            tell_(std::to_string(r.pruned_waiting) +
                  " records not yet published removed to keep the size bound");
        if (!failure.empty() && failure != told_) {
            told_ = failure;
            if (tell_) tell_(failure);
        }
        wake_.wait_for(lock, every_, [&] { return stop_ || asked_ > served_; });
    }
    done_.notify_all();
}
