// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/api/host_api.h"
#include "host/standin/history_store.h"

struct sqlite3;
struct sqlite3_stmt;

/** What a broker acknowledged of the history's rows, in the tables of
 *  schema 2 (history_store.cpp creates them): every row above the mark in
 *  mqtt_mark and not in mqtt_acked waits. The first use on a database sets
 *  the mark at its last row, so rows stored before do not wait. A
 *  connection of its own, for the thread that publishes; the database is
 *  one HistoryStore has opened for writing (created or brought to the
 *  current schema). Failures throw HistoryError naming the file. */
class HOST_API HistoryOutbox {
public:
    explicit HistoryOutbox(const std::string& path);
    ~HistoryOutbox();
    HistoryOutbox(const HistoryOutbox&) = delete;
    HistoryOutbox& operator=(const HistoryOutbox&) = delete;

    /** Up to n waiting rows with an id above row_id, oldest first. */
    std::vector<HistoryRow> after(std::int64_t row_id, std::size_t n);
    /** The broker acknowledged these rows; the mark moves up to the row
     *  before the oldest one still waiting. One transaction. */
    void ack(const std::vector<std::int64_t>& row_ids);
    /** Every row up to this id is acknowledged. */
    std::int64_t acked_through();
    /** Rows waiting. */
    std::uint64_t pending();

private:
    [[noreturn]] void fail(const std::string& what) const;
    void release();
    void exec(const char* sql);
    std::int64_t scalar(sqlite3_stmt* st);

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* page_ = nullptr;
    sqlite3_stmt* ack_ = nullptr;
    sqlite3_stmt* advance_ = nullptr;
    sqlite3_stmt* compact_ = nullptr;
    sqlite3_stmt* mark_ = nullptr;
    sqlite3_stmt* pending_ = nullptr;
};
