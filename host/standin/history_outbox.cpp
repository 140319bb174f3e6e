// SPDX-License-Identifier: MIT
#include "host/standin/history_outbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

// Tracks which history rows a broker has yet to acknowledge, through one SQLite connection and
// statements prepared once. A publisher reads rows with after() and later hands their ids to
// ack(), which stores them, raises the mark and drops the ids the mark has passed.
// Acknowledgements may come out of order: those beyond a gap stay as single entries until it
// closes. The statements are shared and reset after each use, so calls must not overlap.
HistoryOutbox::HistoryOutbox(const std::string& path) : path_(path)
{
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        fail("cannot open the MQTT outbox: " + msg);
    }
    try {
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA synchronous=NORMAL");
        // An empty history gives 0, so rows added later all wait; once the mark exists, this
        // changes nothing.
        exec(
            "INSERT OR IGNORE INTO mqtt_mark(id, row_id) "
            "SELECT 1, coalesce(max(id), 0) FROM history");
        const auto prepare = [&](const char* sql, sqlite3_stmt*& st) {
            if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
                fail(std::string("cannot read the MQTT outbox: ") + sqlite3_errmsg(db_));
        };
        // The greater of the caller's id and the mark is the lower bound: with the mark at 10,
        // after(0, n) starts above 10 and after(15, n) above 15.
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
        prepare(
            "DELETE FROM mqtt_acked WHERE row_id <= (SELECT row_id FROM mqtt_mark WHERE id = 1)",
            compact_);
        prepare("SELECT row_id FROM mqtt_mark WHERE id = 1", mark_);
        // In that example 3 rows and 1 ack lie above mark 5, so 2 wait.
        prepare(
            "SELECT (SELECT count(*) FROM history WHERE id > m.row_id) - "
            "(SELECT count(*) FROM mqtt_acked WHERE row_id > m.row_id) "
            "FROM mqtt_mark m WHERE m.id = 1",
            pending_);
    } catch (...) {
        // The destructor does not run when a constructor throws; statements not yet prepared are
        // null, which finalize ignores.
        release();
        throw;
    }
}

HistoryOutbox::~HistoryOutbox()
{
    release();
}

void HistoryOutbox::release()
{
    for (sqlite3_stmt** st : {&page_, &ack_, &advance_, &compact_, &mark_, &pending_}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void HistoryOutbox::fail(const std::string& what) const
{
    throw HistoryError(path_ + ": " + what);
}

void HistoryOutbox::exec(const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        fail("MQTT outbox: " + msg);
    }
}

std::int64_t HistoryOutbox::scalar(sqlite3_stmt* st)
{
    const int rc = sqlite3_step(st);
    const std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) fail(std::string("cannot read the MQTT outbox: ") + sqlite3_errmsg(db_));
    return v;
}

std::vector<HistoryRow> HistoryOutbox::after(std::int64_t row_id, std::size_t n)
{
    std::vector<HistoryRow> out;
    sqlite3_bind_int64(page_, 1, row_id);
    sqlite3_bind_int64(page_, 2, static_cast<sqlite3_int64>(n));
    int rc;
    while ((rc = sqlite3_step(page_)) == SQLITE_ROW) {
        out.push_back(history_row_at(page_));
    }
    // Copied before the reset, as a later call on the connection can replace the message.
    const std::string msg = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
    sqlite3_reset(page_);
    if (rc != SQLITE_DONE) fail("cannot read the MQTT outbox: " + msg);
    return out;
}

void HistoryOutbox::ack(const std::vector<std::int64_t>& row_ids)
{
    if (row_ids.empty()) return;
    // Takes the write lock up front, so waiting for another writer happens here and not midway.
    exec("BEGIN IMMEDIATE");
    try {
        for (const std::int64_t id : row_ids) {
            sqlite3_bind_int64(ack_, 1, id);
            const int rc = sqlite3_step(ack_);
            sqlite3_reset(ack_);
            if (rc != SQLITE_DONE) fail(std::string("cannot store an ack: ") + sqlite3_errmsg(db_));
        }
        // The order matters: compact_ deletes by the mark that advance_ has just raised.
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

std::int64_t HistoryOutbox::acked_through()
{
    return scalar(mark_);
}

std::uint64_t HistoryOutbox::pending()
{
    // Without the clamp, a negative difference would become a huge count in the cast.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, scalar(pending_)));
}
