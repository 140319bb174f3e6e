// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/api/host_api.h"

struct sqlite3;
struct sqlite3_stmt;

/** One stored record. */
struct HistoryRow {
    std::int64_t row_id = 0;
    std::int32_t data_id = 0;
    int data_type = 0;
    std::string time;
    std::vector<unsigned char> record;
    std::string line;  // the line the record came from; empty before schema 3
};

/** The row a statement stands on that selects row_id, data_id, data_type,
 *  time, record and line, in that order. */
HistoryRow history_row_at(sqlite3_stmt* st);

/** The database's size as the retention bound counts it: the pages in use
 *  (all pages but the free ones) and the WAL file as it is on disk. With
 *  incremental vacuum (every database this program creates) the pages in
 *  use are the file once the pruner has run. */
HOST_API std::uint64_t history_bytes(sqlite3* db);
/** The one number a PRAGMA query gives (PRAGMA page_count), -1 when it
 *  gives none. */
HOST_API std::int64_t pragma_value(sqlite3* db, const char* sql);

/** A failure of the history store; what() names the database file. */
class HOST_API HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/** The device history in an SQLite database: one row per saved record.
 *  Rows are staged into an open transaction and committed together
 *  (group commit); append() is a stage and a commit. */
class HOST_API HistoryStore {
public:
    /** 2: the MQTT outbox tables, mqtt_mark (every row up to its row_id is
     *  acknowledged) and mqtt_acked (rows above it acknowledged). A version 1
     *  database is brought to 2 when opened for writing; its rows stay.
     *  3: the line of each row (empty for rows stored before). */
    static constexpr int kSchemaVersion = 3;

    /** write: the database is created with its table on first use, in WAL
     *  mode with incremental auto-vacuum; several writers may create it at once. read: an existing
     * history only, never changed; in a folder the reader cannot write it is read as it is on disk.
     */
    enum class Access { write, read };

    /** Opens path. Throws HistoryError naming the file and SQLite's message
     *  when it cannot be opened, is not a history database (an empty file
     *  when reading), or carries a newer schema. */
    explicit HistoryStore(const std::string& path, Access access = Access::write);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    /** Stores one row, committed when this returns. Throws HistoryError
     *  naming the file when it cannot be written (full disk, read-only). */
    void append(std::int32_t data_id, int data_type, const std::string& time,
                const unsigned char* data, std::size_t n, const std::string& line = {});
    /** Adds one row to the open transaction, opening one when none is. On
     *  a failure the transaction's rows are dropped and HistoryError thrown. */
    void stage(std::int32_t data_id, int data_type, const std::string& time,
               const unsigned char* data, std::size_t n, const std::string& line = {});
    /** Commits the rows staged; nothing when there are none. On a failure
     *  they are dropped and HistoryError thrown. */
    void commit();
    /** Rows staged and not yet committed. */
    std::size_t staged() const { return staged_; }
    /** Every row in the order stored. */
    std::vector<HistoryRow> rows() const;
    std::size_t count() const;
    /** The database's size: its pages in use and the WAL on disk
     *  (history_bytes()). */
    std::uint64_t bytes() const;
    /** Keeps this connection's WAL near bytes: checkpointed at that many
     *  bytes of pages (64 pages to SQLite's 1,000) and cut back to it after.
     *  For a history held under a size bound. */
    void limit_wal(std::uint64_t bytes);
    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail(const std::string& what) const;
    void exec(const std::string& sql);
    void prepare(const char* sql, sqlite3_stmt*& st);
    void open(Access access);
    std::pair<int, int> schema();  // user_version and the number of tables
    void check_schema(std::pair<int, int> schema);
    void set_wal();
    void release();
    void rollback();

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    std::size_t staged_ = 0;
};
