// SPDX-License-Identifier: MIT
#include "host/standin/history_retention.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "host/standin/history_outbox.h"
#include "host/standin/history_store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Every test gets a fresh database path in its own temporary directory. The helpers open the file
// by its path, beside the store's own connection, so they see only what has been committed.
struct HistoryRetentionTest : ::testing::Test {
    HistoryRetentionTest() : tmp("retention-test"), db((tmp.path() / "h.db").string()) {}

    // The database file and its WAL as they are on disk.
    std::uint64_t on_disk() const
    {
        std::uint64_t n = 0;
        // The database file may stand without a WAL. The overload with `ec` reports that instead
        // of throwing, and its error value must not be added to the sum, so a missing file counts
        // as zero.
        for (const char* end : {"", "-wal"}) {
            std::error_code ec;
            const auto s = fs::file_size(db + end, ec);
            if (!ec) n += s;
        }
        return n;
    }

    // Gives the first column of the first row as text. A statement that fails, yields no row or
    // yields NULL gives an empty string, so a test cannot tell these apart.
    std::string sql(const std::string& statement) const
    {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(h, statement.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // Finalizing comes before closing, because sqlite3_close refuses a connection that still
        // has a statement. A failed prepare leaves `st` null, which sqlite3_finalize accepts.
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }
    // std::stoll throws on empty text, so a failed query ends the test with an exception instead
    // of passing as zero.
    std::int64_t number(const std::string& statement) const { return std::stoll(sql(statement)); }

    // n rows of `size` bytes each, in group commits of 500.
    static void fill(HistoryStore& store, int n, std::size_t size = 24,
                     const std::string& time = "2026-06-15T12:00:00")
    {
        const std::vector<unsigned char> rec(size, 0x5A);
        for (int i = 0; i < n; ++i) {
            store.stage(1, 5145, time, rec.data(), rec.size(), "A");
            if (store.staged() == 500) store.commit();
        }
        // Stores the remainder: 100 rows never reach a group of 500 and are committed here, while
        // 10,000 rows have already gone in 20 groups.
        store.commit();
    }

    // Must stay declared before `db`, whose initializer reads the path from it.
    TempDir tmp;
    std::string db;
};

// A fixed local time for the runs of the age bound, whatever the zone.
system_clock::time_point local(int year, int mon, int day, int h, int m, int s)
{
    std::tm tm{};
    // std::tm counts years from 1900 and months from zero, so June 2026 becomes 126 and 5.
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

TEST_F(HistoryRetentionTest, SizeBoundHoldsOnDiskAtEveryPassOfALongRun)
{
    // 200,000 rows of a few dozen bytes (some 10 MiB stored) under 2 MiB,
    // a pass every 10,000 rows: the file and its WAL stay within the bound
    // and one batch of rows, and no more is removed than the bound needs.
    const std::uint64_t bound = 2 * kMiB;
    // 64,000 bytes for the rows and 16,384 for the pages, 80,384 in all.
    const std::uint64_t slack = 1000 * 64 + 4 * 4096;  // a batch of rows, a few pages
    HistoryStore store(db);
    // 256 KiB here. The WAL is part of what on_disk() adds up, so it needs a limit of its own for
    // the total to stay near the bound.
    store.limit_wal(bound / 8);
    ASSERT_EQ(sql("PRAGMA auto_vacuum"), "2") << "a new database vacuums incrementally";
    // The first value is the age in days, the second the size in bytes; a zero leaves that bound
    // out.
    HistoryPruner pruner(db, {0, bound});
    std::uint64_t pruned = 0;
    for (int pass = 1; pass <= 20; ++pass) {
        fill(store, 10000);
        const PruneResult r = pruner.prune(system_clock::now());
        pruned += r.pruned;
        const std::uint64_t disk = on_disk();
        EXPECT_LE(disk, bound + slack) << "pass " << pass;
        EXPECT_LE(r.bytes, bound) << "pass " << pass;
        // At some 50 bytes a row, one pass adds about half a MiB, so the history needs about four
        // passes to reach 2 MiB. Before that there is nothing to prune, and the lower limit would
        // fail.
        if (pass > 5) {
            EXPECT_GT(r.bytes, bound - slack) << "pass " << pass << ": pruned too much";
        }
        EXPECT_EQ(r.pruned_waiting, 0u);
        // What is left is the newest rows, without a gap.
        const std::int64_t rows = number("SELECT count(*) FROM history");
        EXPECT_EQ(number("SELECT max(id) FROM history"), pass * 10000);
        // Ids start at 1 and rise by one, so a span equal to the count means no hole. If 40,000
        // rows were left after pass 5, they would be 10001 to 50000, and 10,000 would have been
        // pruned.
        EXPECT_EQ(number("SELECT max(id) - min(id) + 1 FROM history"), rows);
        EXPECT_EQ(std::uint64_t(pass * 10000 - rows), pruned);
    }
    EXPECT_GT(pruned, 150000u);
}

TEST_F(HistoryRetentionTest, AgeBoundRemovesRowsOlderThanTheDaysAndSparesTheBacklog)
{
    const auto now = local(2026, 6, 15, 12, 0, 0);
    struct Row {
        const char* what;
        std::string time;
        bool kept;
    };
    // Rows are appended in this order to an empty table, so entry i gets id i + 1, which the check
    // below relies on. Five entries are to go and five to stay.
    const std::vector<Row> published = {
        {"a year old", local_time_text(now - hours(24 * 365)), false},
        {"8 days old", local_time_text(now - hours(24 * 8)), false},
        {"a second past 7 days", local_time_text(now - hours(24 * 7) - seconds(1)), false},
        {"with its fraction", local_time_text(now - hours(24 * 7) - seconds(1)) + ".5", false},
        {"7 days to the second", local_time_text(now - hours(24 * 7)), true},
        {"6 days old", local_time_text(now - hours(24 * 6)), true},
        {"newer, before an older row", local_time_text(now - hours(1)), true},
        {"older after a newer row (the unit's clock set back)",
         local_time_text(now - hours(24 * 30)), false},
        {"no time", "not-a-date-time", true},
        {"in the future", local_time_text(now + hours(24)), true},
    };
    HistoryStore store(db);
    const unsigned char rec[4] = {1, 2, 3, 4};
    for (const Row& r : published) store.append(1, 5145, r.time, rec, sizeof rec);
    // Opened between the two batches on purpose: ids 1 to 10 lie behind its mark, and the three
    // appended next wait as 11 to 13.
    HistoryOutbox box(db);  // every row so far published
    const std::string old = local_time_text(now - hours(24 * 20));
    for (int i = 0; i < 3; ++i) store.append(2, 5145, old, rec, sizeof rec);  // waiting

    HistoryPruner pruner(db, {7, 0});
    const PruneResult r = pruner.prune(now);
    const auto rows = store.rows();
    // `at` points to the next surviving row. The first survivor should be id 5, so entries 0 to 3
    // find no match and entry 4 does, moving `at` on. After the loop it stands at the first
    // waiting row.
    std::size_t at = 0;
    for (std::size_t i = 0; i < published.size(); ++i) {
        const bool kept = at < rows.size() && rows[at].row_id == std::int64_t(i + 1);
        EXPECT_EQ(kept, published[i].kept) << published[i].what << ": " << published[i].time;
        if (kept) ++at;
    }
    ASSERT_EQ(rows.size() - at, 3u) << "the rows the outbox waits for stay, old as they are";
    EXPECT_EQ(r.pruned, 5u);
    EXPECT_EQ(box.pending(), 3u);

    // Once published, the next pass takes them.
    box.ack({rows[at].row_id, rows[at + 1].row_id, rows[at + 2].row_id});
    EXPECT_EQ(pruner.prune(now).pruned, 3u);
    EXPECT_EQ(store.count(), at);
}

TEST_F(HistoryRetentionTest, SizeBoundTakesTheBacklogOnlyWhenThePublishedRowsCannotKeepIt)
{
    HistoryStore store(db);
    fill(store, 4000, 200);  // published: about 1 MiB
    HistoryOutbox box(db);
    fill(store, 4000, 200);  // waiting
    const std::int64_t first_waiting = 4001;
    box.ack({6000});  // out of turn: the mark stays below 4001
    ASSERT_EQ(box.pending(), 3999u);
    // With neither bound set the pass removes nothing and only reports the size, which the bounds
    // below are fractions of.
    HistoryPruner probe(db, {});
    const std::uint64_t full = probe.prune(system_clock::now()).bytes;  // the WAL checkpointed

    // Room for the backlog: only published rows go.
    {
        // A quarter of the space has to go, and the published rows, half of the 8000, can supply
        // it alone.
        HistoryPruner pruner(db, {0, full * 3 / 4});
        const PruneResult r = pruner.prune(system_clock::now());
        EXPECT_GT(r.pruned, 0u);
        EXPECT_EQ(r.pruned_waiting, 0u);
        EXPECT_LE(r.bytes, full * 3 / 4);
        EXPECT_EQ(box.pending(), 3999u);
        EXPECT_EQ(box.after(0, 1).at(0).row_id, first_waiting);
    }
    // No room: every published row goes, then the oldest of the backlog.
    {
        // Dropping all 4000 published rows still leaves about half the size, so roughly the older
        // half of the backlog must follow, up to about id 6000.
        const std::uint64_t bound = full / 4;
        HistoryPruner pruner(db, {0, bound});
        const PruneResult r = pruner.prune(system_clock::now());
        EXPECT_GT(r.pruned_waiting, 0u);
        EXPECT_LE(r.bytes, bound);
        EXPECT_LE(on_disk(), bound + 1000 * 256);
        EXPECT_GT(number("SELECT min(id) FROM history"), 6000) << "row 6000 pruned too";
        const auto left = store.count();
        // Row 6000 was acknowledged ahead of its turn. If that entry outlived its row, pending()
        // would come out one below the number of rows left.
        EXPECT_EQ(box.pending(), left) << "an acknowledgement of a pruned row is not counted";
        EXPECT_EQ(box.after(0, 1).at(0).row_id, number("SELECT min(id) FROM history"));
        EXPECT_EQ(number("SELECT max(id) FROM history"), 8000);
    }
}

TEST_F(HistoryRetentionTest, ExistingDatabaseWithoutAutoVacuumReusesTheFreedPages)
{
    {
        // A history made before the stores set auto-vacuum.
        HistoryStore store(db);
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        // On a database that already has tables, SQLite applies this change of auto_vacuum only
        // when VACUUM rebuilds the file.
        sqlite3_exec(h, "PRAGMA auto_vacuum=NONE; VACUUM", nullptr, nullptr, nullptr);
        sqlite3_close(h);
    }
    ASSERT_EQ(sql("PRAGMA auto_vacuum"), "0");
    HistoryStore store(db);
    fill(store, 16000, 200);  // about 4 MiB
    HistoryPruner pruner(db, {0, kMiB});
    EXPECT_LE(pruner.prune(system_clock::now()).bytes, kMiB);
    // The reported bytes are within 1 MiB while the disk holds over 3 MiB, so the size bound does
    // not count free pages.
    const std::uint64_t high = on_disk();
    EXPECT_GT(high, 3 * kMiB) << "the file keeps its size";
    // Four rounds add 16,000 rows, as many as the first fill, so the file would outgrow `high` if
    // new rows did not go into freed pages.
    for (int i = 0; i < 4; ++i) {
        fill(store, 4000, 200);
        EXPECT_LE(pruner.prune(system_clock::now()).bytes, kMiB);
        EXPECT_LE(on_disk(), high) << "the freed pages are used again";
    }
}

TEST_F(HistoryRetentionTest, ThreadPrunesAtTheStartAndWhenAsked)
{
    HistoryStore store(db);
    fill(store, 100, 24, "2000-01-01T00:00:00");
    // With an hour between passes, only the pass at the start and those asked for can run during
    // the test.
    HistoryPruneThread thread(db, {1, 0}, std::chrono::hours(1));
    auto t = thread.prune_now();
    EXPECT_GE(t.passes, 1u);
    EXPECT_EQ(t.pruned, 100u);
    fill(store, 10, 24, "2000-01-01T00:00:00");
    fill(store, 5, 24, local_time_text(system_clock::now()));
    t = thread.prune_now();
    // The result is a running total, 100 from before plus these 10, not the count of the last
    // pass.
    EXPECT_EQ(t.pruned, 110u);
    EXPECT_EQ(store.count(), 5u);
}

}  // namespace
