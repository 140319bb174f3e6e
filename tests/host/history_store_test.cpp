// SPDX-License-Identifier: MIT
#include "host/standin/history_store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

/** A temporary folder, removed with everything in it. */
struct HistoryStoreTest : ::testing::Test {
    HistoryStoreTest()
    {
        std::string templ = (fs::temp_directory_path() / "history-test-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir = templ;
        db = (dir / "history.db").string();
    }
    ~HistoryStoreTest() override
    {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }

    // Runs one SQL statement on the file with SQLite itself; returns the first
    // column of the first row, if any.
    std::string sql(const std::string& statement)
    {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(h, statement.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }

    fs::path dir;
    std::string db;
};

std::vector<unsigned char> record(unsigned char seed)
{
    std::vector<unsigned char> r(130);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(seed + 37 * i);
    r[5] = 0;  // a NUL inside the blob
    return r;
}

void expect_error_naming(const std::string& file, const std::function<void()>& f,
                         const std::string& also = "")
{
    try {
        f();
        ADD_FAILURE() << "no HistoryError";
    } catch (const HistoryError& e) {
        EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        if (!also.empty()) {
            EXPECT_NE(std::string(e.what()).find(also), std::string::npos) << e.what();
        }
    }
}

TEST_F(HistoryStoreTest, RowsRoundTripByteForByteInOrder)
{
    HistoryStore store(db);
    EXPECT_EQ(store.count(), 0u);
    const auto a = record(1);
    const auto b = record(200);
    store.append(7, 5145, "2026-12-18 10:30:05", a.data(), a.size());
    store.append(-2147483647 - 1, -3, "", b.data(), b.size());
    store.append(9, 0, "t", nullptr, 0);

    const auto rows = store.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(store.count(), 3u);
    EXPECT_EQ(rows[0].data_id, 7);
    EXPECT_EQ(rows[0].data_type, 5145);
    EXPECT_EQ(rows[0].time, "2026-12-18 10:30:05");
    EXPECT_EQ(rows[0].record, a);
    EXPECT_EQ(rows[1].data_id, -2147483647 - 1);
    EXPECT_EQ(rows[1].data_type, -3);
    EXPECT_EQ(rows[1].record, b);
    EXPECT_TRUE(rows[2].record.empty());
    EXPECT_LT(rows[0].row_id, rows[1].row_id);
    EXPECT_LT(rows[1].row_id, rows[2].row_id);
}

TEST_F(HistoryStoreTest, NewDatabaseIsWalWithSchemaVersionTwoAndReopenKeepsRows)
{
    const auto a = record(3);
    {
        HistoryStore store(db);
        store.append(1, 5145, "x", a.data(), a.size());
        EXPECT_EQ(sql("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(sql("PRAGMA user_version"), "2");
        EXPECT_EQ(sql("SELECT count(*) FROM history"), "1") << "committed when append returns";
    }
    HistoryStore again(db);
    ASSERT_EQ(again.count(), 1u);
    EXPECT_EQ(again.rows()[0].record, a);
    again.append(1, 5145, "y", a.data(), a.size());
    EXPECT_EQ(again.count(), 2u);
}

TEST_F(HistoryStoreTest, RowsAppendedBeforeTheProcessIsKilledAreKept)
{
    const auto a = record(9);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HistoryStore store(db);
        for (int k = 0; k < 3; ++k) store.append(k, 5145, "t", a.data(), a.size());
        ::raise(SIGKILL);  // no destructor, no checkpoint
        std::_Exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    HistoryStore store(db);
    const auto rows = store.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].data_id, 2);
    EXPECT_EQ(rows[2].record, a);
}

TEST_F(HistoryStoreTest, TimeTextIsStoredAsDataNotSql)
{
    HistoryStore store(db);
    const std::string evil = "'); DROP TABLE history; --";
    store.append(1, 1, evil, nullptr, 0);
    ASSERT_EQ(store.count(), 1u);
    EXPECT_EQ(store.rows()[0].time, evil);
}

TEST_F(HistoryStoreTest, ReadOnlyDatabaseFailsOnAppendNamingTheFile)
{
    const auto a = record(4);
    {
        HistoryStore store(db);
    }
    fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir, fs::perms::all);
    auto attempt = [&] {
        HistoryStore store(db);
        EXPECT_EQ(store.count(), 0u);
        expect_error_naming(
            db, [&] { store.append(1, 1, "t", a.data(), a.size()); }, "cannot store");
        EXPECT_EQ(store.count(), 0u);
    };
    if (::geteuid() != 0) {
        attempt();
        return;
    }
    // Permissions do not bind root: try it as an unprivileged user.
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
            attempt();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HistoryStoreTest, VersionOneDatabaseIsBroughtToTwoWithItsRows)
{
    sql("CREATE TABLE history(id INTEGER PRIMARY KEY, data_id INTEGER, data_type INTEGER, "
        "time TEXT, record BLOB)");
    sql("INSERT INTO history(data_id, data_type, time, record) VALUES(4, 5145, 't', x'0102')");
    sql("PRAGMA user_version=1");
    {
        HistoryStore store(db);
        ASSERT_EQ(store.count(), 1u);
        EXPECT_EQ(store.rows()[0].data_id, 4);
        EXPECT_EQ(store.rows()[0].record, (std::vector<unsigned char>{1, 2}));
    }
    EXPECT_EQ(sql("PRAGMA user_version"), "2");
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name IN ('mqtt_mark','mqtt_acked')"),
              "2");
}

TEST_F(HistoryStoreTest, FileThatIsNotADatabaseIsRefusedNamingIt)
{
    std::ofstream(db) << std::string(4096, 'x') << "not a database\n";
    expect_error_naming(db, [&] { HistoryStore store(db); });
}

TEST_F(HistoryStoreTest, NewerSchemaAndForeignDatabasesAreRefused)
{
    sql("PRAGMA user_version=3");
    expect_error_naming(
        db, [&] { HistoryStore store(db); }, "newer");
    fs::remove(db);
    sql("CREATE TABLE accounts(name TEXT)");
    expect_error_naming(
        db, [&] { HistoryStore store(db); }, "not a history database");
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name='history'"), "0");
}

TEST_F(HistoryStoreTest, MissingFolderIsAnErrorNamingTheFile)
{
    const std::string missing = (dir / "no" / "such" / "h.db").string();
    expect_error_naming(missing, [&] { HistoryStore store(missing); });
}

}  // namespace
