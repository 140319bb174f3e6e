// SPDX-License-Identifier: MIT
#include "host/standin/history_store.h"
#include "host/standin/history_outbox.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/full_database.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

/** A temporary folder, removed with everything in it. */
struct HistoryStoreTest : ::testing::Test {
    // `dir` and `db` are built from `tmp`, so the members must keep their order of declaration.
    HistoryStoreTest() : tmp("history-test"), dir(tmp.path()), db((dir / "history.db").string()) {}

    // Runs one SQL statement on the file with SQLite itself; returns the first
    // column of the first row, if any.
    std::string sql(const std::string& statement)
    {
        sqlite3* h = nullptr;
        // Creates the file if it is missing, which several tests use to make a database without
        // the store. Only the first statement in the text is run, and errors are not reported, so
        // a mistyped setup statement shows only in later checks.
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

    TempDir tmp;
    fs::path dir;
    std::string db;
};

std::vector<unsigned char> record(unsigned char seed)
{
    std::vector<unsigned char> r(130);
    // The sum wraps at 256. As 37 is odd, no value repeats within 130 bytes, so a shifted or
    // swapped byte shows. Seed 1 gives 1, 38, 75, 112, 149 and so on.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(seed + 37 * i);
    r[5] = 0;  // a NUL inside the blob
    return r;
}

// Runs `f` and expects a HistoryError whose text contains `file` and, when given, `also`. Another
// type of exception is not caught here and fails the test by leaving it.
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
    // The smallest 32-bit int, written as a difference because 2147483648 does not fit an int
    // before the minus sign is applied.
    store.append(-2147483647 - 1, -3, "", b.data(), b.size());
    // A null pointer with size zero is a valid record and has to come back as an empty one.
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

TEST_F(HistoryStoreTest, NewDatabaseIsWalWithSchemaVersionThreeAndReopenKeepsRows)
{
    const auto a = record(3);
    {
        HistoryStore store(db);
        store.append(1, 5145, "x", a.data(), a.size());
        EXPECT_EQ(sql("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(sql("PRAGMA user_version"), "3");
        // Read over a second connection while the store is still open, so the row cannot be merely
        // pending in the writer's transaction.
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
    // The store is opened only after the fork, since an SQLite connection must not be carried into
    // a child process. The parent opens its own once the child is gone.
    if (child == 0) {
        HistoryStore store(db);
        for (int k = 0; k < 3; ++k) store.append(k, 5145, "t", a.data(), a.size());
        ::raise(SIGKILL);  // no destructor, no checkpoint
        // Reached only if the signal did not end the process; the check of the wait status then
        // fails, as it accepts nothing but death by SIGKILL.
        std::_Exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Opening the file makes SQLite recover the committed rows from the WAL that the killed
    // process left behind.
    HistoryStore store(db);
    const auto rows = store.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].data_id, 2);
    EXPECT_EQ(rows[2].record, a);
}

TEST_F(HistoryStoreTest, TimeTextIsStoredAsDataNotSql)
{
    HistoryStore store(db);
    // Pasted into an INSERT, the quote would end the string and the rest would run as SQL. Coming
    // back unchanged shows that it was handled as a value.
    const std::string evil = "'); DROP TABLE history; --";
    store.append(1, 1, evil, nullptr, 0);
    ASSERT_EQ(store.count(), 1u);
    EXPECT_EQ(store.rows()[0].time, evil);
}

TEST_F(HistoryStoreTest, ReadOnlyDatabaseFailsOnAppendNamingTheFile)
{
    const auto a = record(4);
    {
        // Creates the schema and closes again, so that the later attempt has nothing left to write
        // until it appends.
        HistoryStore store(db);
    }
    fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The folder is opened to everyone so that an unprivileged user can reach the database and
    // SQLite can create its side files; only the file itself refuses writing.
    fs::permissions(dir, fs::perms::all);
    auto attempt = [&] {
        HistoryStore store(db);
        // Opening and counting must still work on the read-only file; the append alone is to fail.
        EXPECT_EQ(store.count(), 0u);
        expect_error_naming(
            db, [&] { store.append(1, 1, "t", a.data(), a.size()); }, "cannot store");
        EXPECT_EQ(store.count(), 0u);
    };
    // As root, the attempt runs in the child process of EXPECT_EXIT, so the parent keeps its
    // rights. The group is changed first, because after setuid the process may no longer do it.
    // Failed expectations in the child reach the parent only through its exit code: 1 for a
    // failure, 3 if the rights could not be dropped.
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

TEST_F(HistoryStoreTest, VersionOneDatabaseIsBroughtToThreeWithItsRows)
{
    // The older layout has no `line` column and no outbox tables. The row stored under it must
    // later read with an empty line.
    sql("CREATE TABLE history(id INTEGER PRIMARY KEY, data_id INTEGER, data_type INTEGER, "
        "time TEXT, record BLOB)");
    sql("INSERT INTO history(data_id, data_type, time, record) VALUES(4, 5145, 't', x'0102')");
    sql("PRAGMA user_version=1");
    {
        HistoryStore store(db);
        ASSERT_EQ(store.count(), 1u);
        EXPECT_EQ(store.rows()[0].data_id, 4);
        EXPECT_EQ(store.rows()[0].record, (std::vector<unsigned char>{1, 2}));
        EXPECT_EQ(store.rows()[0].line, "");
        const unsigned char b[] = {3};
        store.append(5, 5145, "u", b, 1, "/dev/ttyS2");
        EXPECT_EQ(store.rows()[1].line, "/dev/ttyS2");
    }
    EXPECT_EQ(sql("PRAGMA user_version"), "3");
    // No HistoryOutbox is opened in this test, so it is the store's upgrade that creates both
    // tables.
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name IN ('mqtt_mark','mqtt_acked')"),
              "2");
}

TEST_F(HistoryStoreTest, FileThatIsNotADatabaseIsRefusedNamingIt)
{
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the store opens it.
    std::ofstream(db) << std::string(4096, 'x') << "not a database\n";
    expect_error_naming(db, [&] { HistoryStore store(db); });
}

TEST_F(HistoryStoreTest, NewerSchemaAndForeignDatabasesAreRefused)
{
    // One above the version the store writes. The statement also creates the file.
    sql("PRAGMA user_version=4");
    expect_error_naming(
        db, [&] { HistoryStore store(db); }, "newer");
    fs::remove(db);
    // This database still has user_version 0, like a brand new one, so the version alone cannot
    // tell them apart; the table in it has to.
    sql("CREATE TABLE accounts(name TEXT)");
    expect_error_naming(
        db, [&] { HistoryStore store(db); }, "not a history database");
    // The refusal must come before any schema is written into somebody else's file.
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name='history'"), "0");
}

TEST_F(HistoryStoreTest, TwoWritersCreatingTheSameNewDatabaseAtOnceBothSucceed)
{
    const auto a = record(6);
    for (int trial = 0; trial < 20; ++trial) {
        const std::string path = (dir / ("race" + std::to_string(trial) + ".db")).string();
        // Both threads spin until the count reaches two, so that their constructors start as close
        // together as possible. Whether they really collide is up to the scheduler, hence the 20
        // trials, each on a new file.
        std::atomic<int> ready{0};
        std::string errors[2];
        auto writer = [&](int w) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            try {
                HistoryStore store(path);
                store.append(w, 5145, "t", a.data(), a.size());
            } catch (const HistoryError& e) {
                // An exception leaving a thread would end the whole program, so the text is kept
                // for the main thread. Each writer touches only its own slot, and the slots are
                // read after both joins, so no lock is needed.
                errors[w] = e.what();
            }
        };
        std::thread first(writer, 0);
        std::thread second(writer, 1);
        first.join();
        second.join();
        EXPECT_EQ(errors[0], "") << "trial " << trial;
        EXPECT_EQ(errors[1], "") << "trial " << trial;
        EXPECT_EQ(HistoryStore(path).count(), 2u) << "trial " << trial;
    }
}

// Content together with the modification time to the nanosecond, so that rewriting a file with the
// same bytes still counts as a change.
struct FileState {
    std::string bytes;
    timespec mtime{};
    bool operator==(const FileState& o) const
    {
        return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// A missing file gives empty bytes and a zero time instead of an error.
FileState state_of(const std::string& path)
{
    FileState f;
    std::ifstream in(path, std::ios::binary);
    f.bytes.assign(std::istreambuf_iterator<char>(in), {});
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) f.mtime = st.st_mtim;
    return f;
}

TEST_F(HistoryStoreTest, ReadingRefusesAnEmptyOrForeignFileAndLeavesItAsItWas)
{
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"empty file", [&] { std::ofstream(db).flush(); }},
        {"text", [&] { std::ofstream(db) << std::string(5000, 'x'); }},
        {"foreign database", [&] { sql("CREATE TABLE accounts(name TEXT)"); }},
        {"foreign WAL database",
         [&] {
             // Each sql() call closes its connection, and the last one to close a WAL database
             // removes the -wal and -shm files. The database thus stands alone before the reader
             // opens it, and any side file found afterwards is the reader's.
             sql("PRAGMA journal_mode=WAL");
             sql("CREATE TABLE accounts(name TEXT)");
         }},
        {"newer history", [&] { sql("PRAGMA user_version=7"); }},
    };
    for (const auto& [name, make] : cases) {
        fs::remove(db);
        make();
        // Taken after the file is made and just before it is opened, so that only the reader can
        // account for a difference.
        const FileState before = state_of(db);
        expect_error_naming(db, [&] { HistoryStore store(db, HistoryStore::Access::read); });
        EXPECT_TRUE(state_of(db) == before) << name;
        EXPECT_FALSE(fs::exists(db + "-wal")) << name;
        EXPECT_FALSE(fs::exists(db + "-shm")) << name;
    }

    // A history is read and left as it was, without -wal or -shm files.
    fs::remove(db);
    const auto a = record(2);
    // The temporary store is destroyed at the end of the statement, so no writer is open when the
    // state is taken.
    HistoryStore(db).append(1, 5145, "t", a.data(), a.size());
    const FileState before = state_of(db);
    EXPECT_EQ(HistoryStore(db, HistoryStore::Access::read).rows().at(0).record, a);
    EXPECT_TRUE(state_of(db) == before);
    EXPECT_FALSE(fs::exists(db + "-wal"));
    EXPECT_FALSE(fs::exists(db + "-shm"));
    // Read access is refused at the append, not at opening, and with the same text as for a
    // read-only file.
    HistoryStore reader(db, HistoryStore::Access::read);
    expect_error_naming(
        db, [&] { reader.append(1, 5145, "t", a.data(), a.size()); }, "cannot store");
}

TEST_F(HistoryStoreTest, ReadsAHistoryInAFolderTheReaderCannotWrite)
{
    const auto a = record(8);
    HistoryStore(db).append(1, 5145, "t", a.data(), a.size());
    // A writer still open: its last row is only in the -wal file.
    std::optional<HistoryStore> writer(std::in_place, db);
    writer->append(2, 5145, "t", a.data(), a.size());
    // Takes away write permission for all users. A reader then cannot create -wal or -shm files in
    // the folder and must do with what is there.
    const auto closed_to_writing = [&] {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
    };
    // Permissions do not bind root: read as an unprivileged user.
    const auto read_as_nobody = [&](bool wal) {
        // The child's exit code tells what went wrong: 3 if the rights could not be dropped, 4 if
        // the folder is still writable or the -wal file is not as the case wants it, 1 if the
        // count is not 2.
        EXPECT_EXIT(
            {
                if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                    std::_Exit(3);
                if (::access(dir.c_str(), W_OK) == 0 || fs::exists(db + "-wal") != wal)
                    std::_Exit(4);
                std::_Exit(HistoryStore(db, HistoryStore::Access::read).count() == 2 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (wal ? "with the writer's -wal file" : "without a -wal file");
    };
    closed_to_writing();
    read_as_nobody(true);
    // The writer gone, every row is in the database file.
    fs::permissions(dir, fs::perms::owner_all);
    // The folder has to be writable at this point, because closing the last connection deletes the
    // -wal file and the next check expects it to be gone.
    writer.reset();
    closed_to_writing();
    read_as_nobody(false);
}

TEST_F(HistoryStoreTest, OutboxHoldsTheRowsStoredAfterItsFirstUseUntilEachIsAcknowledged)
{
    HistoryStore store(db);
    const auto a = record(9);
    store.append(1, 5145, "before", a.data(), a.size());
    HistoryOutbox box(db);  // a connection of its own, beside the writer's
    EXPECT_EQ(box.acked_through(), 1) << "a row stored before the first use does not wait";
    for (int i = 0; i < 4; ++i)
        store.append(2, 5145, "t" + std::to_string(i), a.data(), a.size(), "line B");
    const auto page = box.after(0, 3);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].row_id, 2);
    EXPECT_EQ(page[0].data_id, 2);
    EXPECT_EQ(page[0].time, "t0");
    EXPECT_EQ(page[0].record, a);
    EXPECT_EQ(page[0].line, "line B");
    // The first argument excludes its own id: after 3 come rows 4 and 5, fewer than the three
    // allowed.
    EXPECT_EQ(box.after(3, 3).size(), 2u);

    box.ack({3, 4});  // out of turn: the mark stays below row 2
    EXPECT_EQ(box.acked_through(), 1);
    // Rows 2 and 5 wait; 3 and 4 are remembered one by one above the mark.
    EXPECT_EQ(box.pending(), 2u);
    EXPECT_EQ(box.after(0, 9).size(), 2u);
    box.ack({2});
    // Row 2 closes the gap, so the mark moves over 2, 3 and 4 in one go, and the single entries
    // for 3 and 4 are no longer needed.
    EXPECT_EQ(box.acked_through(), 4);
    EXPECT_EQ(sql("SELECT row_id FROM mqtt_mark"), "4");
    EXPECT_EQ(sql("SELECT count(*) FROM mqtt_acked"), "0") << "nothing kept below the mark";

    HistoryOutbox again(db);  // the next run starts where this one stopped
    const auto left = again.after(0, 9);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].row_id, 5);
    again.ack({5});
    EXPECT_EQ(again.pending(), 0u);

    const std::string missing = (dir / "missing.db").string();
    // Unlike a store, an outbox does not create a database that is missing.
    expect_error_naming(missing, [&] { HistoryOutbox none(missing); });
}

TEST_F(HistoryStoreTest, OutboxAcksOnAFullDatabaseFailWholeNamingTheFileAndAreStoredOnceThereIsRoom)
{
    // Made before the store and the outbox; the check of connections() confirms that it has both,
    // since the writer's and the outbox's connections share the file that is to fill up.
    FullDatabase full;
    HistoryStore store(db);
    HistoryOutbox box(db);
    ASSERT_EQ(full.connections(), 2u);
    const auto a = record(3);
    for (int i = 0; i < 3001; ++i) store.stage(1, 5145, "t", a.data(), a.size());
    store.commit();
    // Acks out of turn (row 1 waits) are rows of their own: more than the
    // pages the database has room for.
    std::vector<std::int64_t> even;
    // 1500 ids, from 2 to 3000. Row 1 stays unacknowledged, so the mark cannot move and every one
    // of them needs an entry.
    for (std::int64_t id = 2; id <= 3000; id += 2) even.push_back(id);
    full.fill();
    expect_error_naming(
        db, [&] { box.ack(even); }, "database or disk is full");
    EXPECT_EQ(box.pending(), 3001u) << "none of the batch is kept";
    EXPECT_EQ(box.after(1, 1).at(0).row_id, 2);
    // The second try must fail in the same way, which shows that the first left the outbox usable.
    expect_error_naming(
        db, [&] { box.ack(even); }, "database or disk is full");
    full.make_room();
    box.ack(even);  // the same batch, tried again
    // 3001 less the 1500 acknowledged. Row 2 is now among these, so the first one after row 1 is
    // row 3.
    EXPECT_EQ(box.pending(), 1501u);
    EXPECT_EQ(box.after(1, 1).at(0).row_id, 3);
}

TEST_F(HistoryStoreTest, MissingFolderIsAnErrorNamingTheFile)
{
    // Two folder levels are missing. SQLite creates a database file but not the folders above it.
    const std::string missing = (dir / "no" / "such" / "h.db").string();
    expect_error_naming(missing, [&] { HistoryStore store(missing); });
}

}  // namespace
