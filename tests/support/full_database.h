// SPDX-License-Identifier: MIT
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

/** Every SQLite connection the process opens while one of these lives is
 *  kept, so that a test can make the database "full" for the code under
 *  test's own connection: PRAGMA max_page_count at the pages it holds,
 *  and room again later. SQLite then fails a write that needs a page
 *  with SQLITE_FULL, "database or disk is full", as on a full disk.
 *  fill() and make_room() reach every connection opened since the start:
 *  a test closes none of them before it is done with these. */
class FullDatabase {
public:
    FullDatabase()
    {
        opened().clear();
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&keep));
    }
    ~FullDatabase() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&keep)); }
    FullDatabase(const FullDatabase&) = delete;
    FullDatabase& operator=(const FullDatabase&) = delete;

    /** No page more for any connection kept. */
    void fill() const
    {
        for (sqlite3* db : opened()) exec(db, "PRAGMA max_page_count=" + pages(db));
    }
    /** Room again. */
    void make_room() const
    {
        for (sqlite3* db : opened()) exec(db, "PRAGMA max_page_count=1000000");
    }
    std::size_t connections() const { return opened().size(); }

private:
    static std::vector<sqlite3*>& opened()
    {
        static std::vector<sqlite3*> all;
        return all;
    }
    static int keep(sqlite3* db, char**, const void*)
    {
        opened().push_back(db);
        return SQLITE_OK;
    }
    static std::string pages(sqlite3* db)
    {
        sqlite3_stmt* st = nullptr;
        std::string n = "0";
        if (sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = std::to_string(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        return n;
    }
    static void exec(sqlite3* db, const std::string& sql)
    {
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
};
