// SPDX-License-Identifier: MIT
#include "host/standin/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS history(id INTEGER PRIMARY KEY, data_id INTEGER, "
    "data_type INTEGER, time TEXT, record BLOB, line TEXT NOT NULL DEFAULT '')";

// Schema 3: the line a record came from.
constexpr const char* kAddLine = "ALTER TABLE history ADD COLUMN line TEXT NOT NULL DEFAULT ''";

// Schema 2: what the broker acknowledged of the rows, kept by HistoryOutbox
// (history_outbox.cpp).
constexpr const char* kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS mqtt_mark(id INTEGER PRIMARY KEY CHECK(id = 1), row_id INTEGER);"
    "CREATE TABLE IF NOT EXISTS mqtt_acked(row_id INTEGER PRIMARY KEY)";

std::string folder_of(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file: URI naming path, every byte but letters, digits, "-._~/" escaped.
std::string file_uri(const std::string& path)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out = path.empty() || path[0] != '/' ? "file:" : "file://";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || std::strchr("-._~/", c) != nullptr) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

std::uint64_t file_size(const std::string& path)
{
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? static_cast<std::uint64_t>(s.st_size) : 0;
}

}  // namespace

std::int64_t pragma_value(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

std::uint64_t history_bytes(sqlite3* db)
{
    // SQLite's own name of the file: absolute, whatever the folder now.
    const char* name = sqlite3_db_filename(db, "main");
    const std::string path = name != nullptr ? name : "";
    const std::int64_t pages = pragma_value(db, "PRAGMA page_count");
    const std::int64_t free = pragma_value(db, "PRAGMA freelist_count");
    const std::int64_t size = pragma_value(db, "PRAGMA page_size");
    const std::int64_t in_use = pages > free && free >= 0 && size > 0 ? (pages - free) * size : 0;
    return static_cast<std::uint64_t>(in_use) + (path.empty() ? 0 : file_size(path + "-wal"));
}

HistoryStore::HistoryStore(const std::string& path, Access access) : path_(path)
{
    try {
        open(access);
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, 5000);

        // The first read tells a database from any other file.
        const auto found = schema();
        check_schema(found);
        if (access == Access::read) {
            if (found.first == 0) fail("not a history database (no history table)");
        } else {
            const bool read_only = sqlite3_db_readonly(db_, "main") == 1;
            // A new database frees the pages of rows pruned back to the file
            // system (HistoryPruner). Set before the WAL, whose header write
            // fixes it; on an existing database it changes nothing.
            if (!read_only && found.first == 0 && found.second == 0)
                exec("PRAGMA auto_vacuum=INCREMENTAL");
            if (!read_only) set_wal();
            if (found.first == 0) {
                if (read_only) fail("cannot create the history: the database is read-only");
                // Another writer may be creating it too: look again once this
                // one alone may write.
                exec("BEGIN IMMEDIATE");
                const auto again = schema();
                if (again.first == 0 && again.second == 0) {
                    exec(kCreate);
                    exec(kCreateOutbox);
                    exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
                } else if (again.first != kSchemaVersion) {
                    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                    check_schema(again);
                    fail("schema version " + std::to_string(again.first) + " is unknown");
                }
                exec("COMMIT");
            } else if (found.first < kSchemaVersion) {
                if (read_only) fail("cannot upgrade the history: the database is read-only");
                // The rows stay: schema 2 adds the outbox tables, 3 the line.
                exec("BEGIN IMMEDIATE");
                const int version = schema().first;
                if (version < 2) exec(kCreateOutbox);
                if (version < 3) exec(kAddLine);
                exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
                exec("COMMIT");
            }
            // WAL with synchronous=NORMAL: a commit is one write(2) of its pages
            // to the WAL and no fsync, so every committed row survives a killed
            // process (the pages are in the kernel's cache); fsync comes only at
            // checkpoints, and a power cut may lose the last commits but never
            // leaves a damaged database. FULL would add an fsync per commit: one
            // per batch, but on a unit's flash that is milliseconds, and what is
            // promised is that a record shown survives the tool, not the power.
            // The WAL is checkpointed every 1,000 pages (the default), so it
            // stays a few MB however long the run.
            exec("PRAGMA synchronous=NORMAL");
        }

        prepare(
            "INSERT INTO history(data_id, data_type, time, record, line) "
            "VALUES(?1, ?2, ?3, ?4, ?5)",
            insert_);
        prepare("SELECT id, data_id, data_type, time, record, line FROM history ORDER BY id",
                select_);
        prepare("SELECT count(*) FROM history", count_);
        prepare("BEGIN IMMEDIATE", begin_);
        prepare("COMMIT", commit_);
    } catch (...) {
        release();
        throw;
    }
}

void HistoryStore::open(Access access)
{
    int rc = SQLITE_OK;
    if (access == Access::write) {
        rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    } else if (::access(path_.c_str(), W_OK) == 0 &&
               ::access(folder_of(path_).c_str(), W_OK) == 0) {
        // A connection that may write tidies the -wal and -shm files away when
        // it closes, which a read-only one cannot; query_only keeps it from
        // changing anything else.
        rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) exec("PRAGMA query_only=1");
    } else {
        // Without a -wal file every row is in the database file, and nobody
        // can start one where the reader cannot write: read it as it is.
        const bool wal = ::access((path_ + "-wal").c_str(), F_OK) == 0;
        const std::string uri = file_uri(path_) + (wal ? "?mode=ro" : "?immutable=1");
        rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    }
    if (rc != SQLITE_OK) {
        if (db_ == nullptr) fail(std::string("cannot open: ") + sqlite3_errstr(rc));
        fail(std::string("cannot open: ") + sqlite3_errmsg(db_));
    }
}

std::pair<int, int> HistoryStore::schema()
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT (SELECT user_version FROM pragma_user_version), "
                           "(SELECT count(*) FROM sqlite_master WHERE type='table')",
                           -1, &st, nullptr) != SQLITE_OK)
        fail(std::string("cannot open: ") + sqlite3_errmsg(db_));
    const int step = sqlite3_step(st);
    std::pair<int, int> out{0, 0};
    if (step == SQLITE_ROW) out = {sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)};
    sqlite3_finalize(st);
    if (step != SQLITE_ROW) fail(std::string("cannot open: ") + sqlite3_errmsg(db_));
    return out;
}

void HistoryStore::check_schema(std::pair<int, int> schema)
{
    if (schema.first > kSchemaVersion)
        fail("schema version " + std::to_string(schema.first) + " is newer than this program's " +
             std::to_string(kSchemaVersion));
    if (schema.first == 0 && schema.second > 0)
        fail("not a history database (tables present, no schema version)");
}

void HistoryStore::set_wal()
{
    // Two connections switching at once: one gets SQLITE_BUSY at once, not
    // after the busy timeout, as waiting could deadlock. It tries again.
    for (int attempt = 0;; ++attempt) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &st, nullptr) != SQLITE_OK)
            fail(std::string("cannot set up the history: ") + sqlite3_errmsg(db_));
        const int rc = sqlite3_step(st);
        const auto* mode = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
        const bool wal =
            mode != nullptr && std::string(reinterpret_cast<const char*>(mode)) == "wal";
        const std::string msg = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        if (wal) return;
        const bool busy = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
        if (!busy && rc != SQLITE_ROW) fail("cannot set up the history: " + msg);
        // As long as the busy timeout.
        if (attempt == 1000) fail("cannot set up the history: " + (busy ? msg : "not in WAL mode"));
        sqlite3_sleep(5);
    }
}

HistoryStore::~HistoryStore()
{
    // Rows staged are kept: stored and not shown is allowed, shown and
    // not stored is not.
    try {
        commit();
    } catch (const HistoryError&) {
        // Dropped; the failure of a commit was the caller's to see.
    }
    release();
}

void HistoryStore::release()
{
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(count_);
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    insert_ = select_ = count_ = begin_ = commit_ = nullptr;
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void HistoryStore::exec(const std::string& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        fail("cannot set up the history: " + msg);
    }
}

void HistoryStore::prepare(const char* sql, sqlite3_stmt*& st)
{
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
        fail(std::string("cannot read the history: ") + sqlite3_errmsg(db_));
}

void HistoryStore::append(std::int32_t data_id, int data_type, const std::string& time,
                          const unsigned char* data, std::size_t n, const std::string& line)
{
    stage(data_id, data_type, time, data, n, line);
    commit();
}

void HistoryStore::rollback()
{
    staged_ = 0;
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void HistoryStore::stage(std::int32_t data_id, int data_type, const std::string& time,
                         const unsigned char* data, std::size_t n, const std::string& line)
{
    static const unsigned char kEmpty = 0;
    if (staged_ == 0) {
        const int rc = sqlite3_step(begin_);
        const std::string msg = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
        sqlite3_reset(begin_);
        if (rc != SQLITE_DONE) {
            rollback();
            fail("cannot store a record: " + msg);
        }
    }
    // Bound without a copy: the statement runs before this returns.
    sqlite3_bind_int(insert_, 1, data_id);
    sqlite3_bind_int(insert_, 2, data_type);
    sqlite3_bind_text64(insert_, 3, time.data(), time.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_blob64(insert_, 4, (n > 0 && data != nullptr) ? data : &kEmpty,
                        (data != nullptr) ? n : 0, SQLITE_STATIC);
    sqlite3_bind_text64(insert_, 5, line.data(), line.size(), SQLITE_STATIC, SQLITE_UTF8);
    const int rc = sqlite3_step(insert_);
    const std::string msg = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    if (rc != SQLITE_DONE) {
        rollback();
        fail("cannot store a record: " + msg);
    }
    ++staged_;
}

void HistoryStore::commit()
{
    if (staged_ == 0) return;
    const int rc = sqlite3_step(commit_);
    const std::string msg = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
    sqlite3_reset(commit_);
    if (rc != SQLITE_DONE) {
        rollback();
        fail("cannot store a record: " + msg);
    }
    staged_ = 0;
}

HistoryRow history_row_at(sqlite3_stmt* st)
{
    const auto text = [st](int col) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        return t != nullptr
                   ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
                   : std::string();
    };
    HistoryRow r;
    r.row_id = sqlite3_column_int64(st, 0);
    r.data_id = sqlite3_column_int(st, 1);
    r.data_type = sqlite3_column_int(st, 2);
    r.time = text(3);
    const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, 4));
    if (b != nullptr) r.record.assign(b, b + sqlite3_column_bytes(st, 4));
    r.line = text(5);
    return r;
}

std::vector<HistoryRow> HistoryStore::rows() const
{
    std::vector<HistoryRow> out;
    int rc;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
        out.push_back(history_row_at(select_));
    }
    const std::string msg = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
    sqlite3_reset(select_);
    if (rc != SQLITE_DONE) fail("cannot read the history: " + msg);
    return out;
}

std::size_t HistoryStore::count() const
{
    const int rc = sqlite3_step(count_);
    const auto n = rc == SQLITE_ROW ? sqlite3_column_int64(count_, 0) : 0;
    const std::string msg = rc == SQLITE_ROW ? std::string() : sqlite3_errmsg(db_);
    sqlite3_reset(count_);
    if (rc != SQLITE_ROW) fail("cannot read the history: " + msg);
    return static_cast<std::size_t>(n);
}

void HistoryStore::limit_wal(std::uint64_t bytes)
{
    sqlite3_stmt* st = nullptr;
    std::int64_t page = 4096;
    if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        page = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    // Between 64 pages and SQLite's own 1,000.
    const std::int64_t pages = std::max<std::int64_t>(
        64, std::min<std::int64_t>(
                1000, static_cast<std::int64_t>(bytes) / std::max<std::int64_t>(page, 512)));
    exec("PRAGMA wal_autocheckpoint=" + std::to_string(pages));
    exec("PRAGMA journal_size_limit=" + std::to_string(pages * page));
}

std::uint64_t HistoryStore::bytes() const
{
    return history_bytes(db_);
}

void HistoryStore::fail(const std::string& what) const
{
    throw HistoryError(path_ + ": " + what);
}
