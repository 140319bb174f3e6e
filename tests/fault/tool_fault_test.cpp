// SPDX-License-Identifier: MIT
// The built veldrano-host on a damaged line and with a failing history:
// a replay gives the records the listener makes of the line and one history
// row each; a kill leaves a sound database holding every record shown; a
// full disk or a read-only database is one clear error and the records go on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "device/listener.h"
#include "host/standin/device_state.h"
#include "host/standin/line.h"
#include "host/standin/services.h"
#include "site_capture.h"
#include "support/param_names.h"
#include "tool/tool_runner.h"

namespace {

using tooltest::json_lines;
using tooltest::of_kind;
using tooltest::TempDir;

std::string hex_of(const unsigned char* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

// A record's hex without its 7-byte stamp, which is the clock's.
std::string without_stamp(std::string hex)
{
    if (hex.size() >= 14) hex.resize(hex.size() - 14);
    return hex;
}

/** The rows of a history database, as hex; integrity holds the result of
 *  PRAGMA integrity_check. */
std::vector<std::string> db_rows(const std::string& path, std::string* integrity = nullptr)
{
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (integrity != nullptr &&
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
        integrity->clear();
        while (sqlite3_step(st) == SQLITE_ROW)
            *integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    if (sqlite3_prepare_v2(db, "SELECT record FROM history ORDER BY id", -1, &st, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.push_back(hex_of(static_cast<const unsigned char*>(sqlite3_column_blob(st, 0)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

/** The records the listener makes of a line, stamps aside. */
class Reference : public DeviceServices {
public:
    void send_sp(SMDVDevice&, int, const unsigned char* data, unsigned int len, bool) override
    {
        records.push_back(without_stamp(hex_of(data, len)));
    }
    std::vector<std::string> records;
};

std::vector<std::string> reference_records(std::vector<unsigned char> line)
{
    Reference host;
    Orvane_Kel_VELDRANO dev;
    attach(dev, host);
    dev.data_id = site::kDataId;
    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    dev.process(line.data(), static_cast<unsigned int>(line.size()));
    standin::line_of(dev).end_of_input();
    std::cout.rdbuf(old);
    return host.records;
}

std::vector<std::string> shown_records(const std::string& out)
{
    std::vector<std::string> v;
    for (const auto& e : of_kind(json_lines(out), "record"))
        v.push_back(without_stamp(e["hex"].asString()));
    return v;
}

/** A running tool with pipes on its standard streams; setup runs in the
 *  child before exec. */
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;

    template <class Setup>
    static Child start(const std::vector<std::string>& args, Setup&& setup)
    {
        std::vector<std::string> argv = tooltest::tool_argv(args);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int pin[2], pout[2], perr[2];
        Child c;
        if (::pipe2(pin, O_CLOEXEC) != 0 || ::pipe2(pout, O_CLOEXEC) != 0 ||
            ::pipe2(perr, O_CLOEXEC) != 0)
            return c;
        c.pid = ::fork();
        if (c.pid == 0) {
            ::dup2(pin[0], 0);
            ::dup2(pout[1], 1);
            ::dup2(perr[1], 2);
            setup();
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(pin[0]);
        ::close(pout[1]);
        ::close(perr[1]);
        c.in = pin[1];
        // Never blocked on the tool's input while the tool waits for its
        // output to be read: a write that does not fit is tried again.
        ::fcntl(c.in, F_SETFL, ::fcntl(c.in, F_GETFL) | O_NONBLOCK);
        c.out = pout[0];
        c.err = perr[0];
        ::fcntl(c.out, F_SETFL, O_NONBLOCK);
        ::fcntl(c.err, F_SETFL, O_NONBLOCK);
        return c;
    }

    /** Reads what is there on both outputs, waiting up to ms. */
    void read(int ms)
    {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(fds, 2, ms) <= 0) return;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) continue;
            ssize_t n;
            while ((n = ::read(fds[i].fd, buf, sizeof buf)) > 0)
                (i == 0 ? stdout_text : stderr_text).append(buf, static_cast<std::size_t>(n));
            if (n == 0) (i == 0 ? out_done : err_done) = true;
        }
    }
    /** Closes the input and collects everything until both outputs end;
     *  the exit status, -1 for a signal or time-out. */
    int finish(int timeout_s = 60)
    {
        if (in >= 0) ::close(in);
        in = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while ((!out_done || !err_done) && std::chrono::steady_clock::now() < end) read(100);
        if (!out_done || !err_done) ::kill(pid, SIGKILL);
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        ::close(out);
        ::close(err);
        return (out_done && err_done && WIFEXITED(ws)) ? WEXITSTATUS(ws) : -1;
    }

    std::string stdout_text, stderr_text;
    bool out_done = false, err_done = false;
};

std::vector<unsigned char> damaged_line(std::uint32_t rounds, double damage,
                                        std::uint32_t* intact = nullptr)
{
    site::Capture capture(damage, 7);
    std::vector<unsigned char> line;
    std::uint32_t whole_rounds = 0;
    for (std::uint32_t r = 0; r < rounds; ++r) {
        bool whole = false;
        std::uint8_t answers = 0;
        const std::vector<unsigned char> b = capture.round(r, whole, answers);
        line.insert(line.end(), b.begin(), b.end());
        whole_rounds += whole ? 1 : 0;
    }
    if (intact != nullptr) *intact = whole_rounds;
    return line;
}

std::string write_capture(const TempDir& dir, const std::vector<unsigned char>& line,
                          const std::string& name = "line.cap")
{
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(line.data()),
               static_cast<std::streamsize>(line.size()));
    return path;
}

TEST(ToolFaults, replayOfADamagedLineGivesTheListenersRecordsWithOneHistoryRowEach)
{
    TempDir dir;
    std::uint32_t intact = 0;
    const std::vector<unsigned char> line = damaged_line(3000, 0.05, &intact);
    const std::vector<std::string> want = reference_records(line);
    const std::string db = dir.file("h.db");
    const auto r = tooltest::run_tool(
        {"replay", write_capture(dir, line), "--db", db, "--data-id", "7"}, dir.path(), {}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> shown = shown_records(r.out);
    EXPECT_GE(want.size(), intact);
    EXPECT_EQ(shown, want);
    std::vector<std::string> rows = db_rows(db);
    for (auto& row : rows) row = without_stamp(row);
    EXPECT_EQ(rows, want);
    const auto summary = of_kind(json_lines(r.out), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["rounds"].asUInt64(), want.size());
    EXPECT_GT(summary[0]["bad_frames"].asUInt64(), 0u);
    EXPECT_GT(summary[0]["other_adr_frames"].asUInt64(), 0u);
}

TEST(ToolFaults, killedMidRunTheHistoryIsSoundAndHoldsEveryRecordShown)
{
    TempDir dir;
    const std::string db = dir.file("h.db");
    const std::vector<unsigned char> line = damaged_line(4000, 0.0);
    Child c = Child::start({"replay", "-", "--db", db, "--data-id", "7"}, [] {});
    ASSERT_GT(c.pid, 0);
    // The line arrives a few rounds at a time; the kill comes while it does.
    const std::size_t step = line.size() / 400;
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sent < line.size() && shown_records(c.stdout_text).size() < 300 && !c.out_done &&
           std::chrono::steady_clock::now() < end) {
        const std::size_t n = std::min(step, line.size() - sent);
        const ssize_t w = ::write(c.in, line.data() + sent, n);
        if (w > 0) sent += static_cast<std::size_t>(w);
        c.read(2);
    }
    ASSERT_LT(sent, line.size()) << "the run ended before the kill";
    ::kill(c.pid, SIGKILL);
    EXPECT_EQ(c.finish(), -1);
    const std::vector<std::string> shown = shown_records(c.stdout_text);
    ASSERT_GE(shown.size(), 300u);

    std::string integrity;
    std::vector<std::string> rows = db_rows(db, &integrity);
    EXPECT_EQ(integrity, "ok");
    for (auto& row : rows) row = without_stamp(row);
    ASSERT_GE(rows.size(), shown.size()) << "a record was shown before its row was stored";
    rows.resize(shown.size());
    EXPECT_EQ(rows, shown);

    // The next run goes on in the same database.
    const std::size_t stored = db_rows(db).size();
    const auto again =
        tooltest::run_tool({"replay", write_capture(dir, damaged_line(5, 0.0), "next.cap"), "--db",
                            db, "--data-id", "7"},
                           dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(db_rows(db).size(), stored + shown_records(again.out).size());
}

TEST(ToolFaults, killedWithManyRecordsInFlightEveryRecordShownIsInTheHistory)
{
    TempDir dir;
    const std::string db = dir.file("h.db");
    const std::vector<unsigned char> line = damaged_line(20000, 0.0);
    Child c = Child::start({"replay", "-", "--db", db, "--data-id", "7"}, [] {});
    ASSERT_GT(c.pid, 0);
    // The line as fast as the tool takes it: rows are committed in batches
    // with the records of the next batches on their way behind them.
    ::fcntl(c.in, F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    std::size_t records = 0;
    std::size_t scanned = 0;
    const std::string mark = "\"event\":\"record\"";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sent < line.size() && records < 3000 && !c.out_done &&
           std::chrono::steady_clock::now() < end) {
        const ssize_t w = ::write(c.in, line.data() + sent, line.size() - sent);
        if (w > 0) sent += static_cast<std::size_t>(w);
        c.read(w > 0 ? 0 : 1);
        for (std::size_t at; (at = c.stdout_text.find(mark, scanned)) != std::string::npos;
             scanned = at + mark.size())
            ++records;
    }
    ASSERT_LT(sent, line.size()) << "the run ended before the kill";
    ::kill(c.pid, SIGKILL);
    EXPECT_EQ(c.finish(), -1);
    const std::vector<std::string> shown = shown_records(c.stdout_text);
    ASSERT_GE(shown.size(), 3000u);

    std::string integrity;
    std::vector<std::string> rows = db_rows(db, &integrity);
    EXPECT_EQ(integrity, "ok");
    for (auto& row : rows) row = without_stamp(row);
    ASSERT_GE(rows.size(), shown.size()) << "a record was shown before its row was committed";
    rows.resize(shown.size());
    EXPECT_EQ(rows, shown);
}

TEST(ToolFaults, killedWhileARowIsStoredNoRecordShownIsMissingFromTheHistory)
{
    TempDir dir;
    const std::string db = dir.file("h.db");
    ASSERT_EQ(tooltest::run_tool({"replay", write_capture(dir, damaged_line(1, 0.0), "first.cap"),
                                  "--db", db, "--data-id", "7"},
                                 dir.path())
                  .status,
              0);
    // Every insert now takes a while, as on a slow card: the kill comes
    // while a row is being stored.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE pad(x);"
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                           "WHERE x < 1500) INSERT INTO pad SELECT x FROM c;"
                           "CREATE TRIGGER slow BEFORE INSERT ON history "
                           "BEGIN SELECT count(*) FROM pad AS a, pad AS b; END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);

    const std::vector<unsigned char> line = damaged_line(20, 0.0);
    Child c = Child::start({"replay", "-", "--db", db, "--data-id", "7"}, [] {});
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(::write(c.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shown_records(c.stdout_text).empty() && !c.out_done &&
           std::chrono::steady_clock::now() < end)
        c.read(1);
    ::kill(c.pid, SIGKILL);
    c.finish();
    const std::size_t shown = shown_records(c.stdout_text).size();
    ASSERT_GE(shown, 1u);
    std::string integrity;
    const std::size_t rows = db_rows(db, &integrity).size();
    EXPECT_EQ(integrity, "ok");
    EXPECT_GE(rows, 1 + shown) << "a record was shown before its row was stored";
}

struct HistoryFailure {
    const char* name;
    const char* message;  // what standard error says
};

class ToolHistoryFailure : public ::testing::TestWithParam<HistoryFailure> {};

TEST_P(ToolHistoryFailure, isOneClearErrorWhileEveryRecordIsStillShown)
{
    const HistoryFailure& f = GetParam();
    TempDir dir;
    const std::string db = dir.file("h.db");
    const bool full = std::string(f.name) == "full_disk";
    // Rows committed together take little room: the full disk needs more
    // than 64 KiB of them.
    const std::vector<unsigned char> line = damaged_line(full ? 2000 : 200, 0.0);
    const std::string capture = write_capture(dir, line);
    const std::size_t want = reference_records(line).size();
    if (!full) {
        // A database with a first row, then made read-only for the run.
        ASSERT_EQ(
            tooltest::run_tool({"replay", write_capture(dir, damaged_line(1, 0.0), "first.cap"),
                                "--db", db, "--data-id", "7"},
                               dir.path())
                .status,
            0);
        ASSERT_EQ(db_rows(db).size(), 1u);
        ::chmod(db.c_str(), 0444);
        ::chmod(dir.path().c_str(), 0777);
    }
    const std::size_t rows_before = full ? 0 : 1;
    Child c = Child::start({"replay", capture, "--db", db, "--data-id", "7"}, [full] {
        if (full) {
            // Writes past 64 KiB fail as on a full disk.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        } else if (::getuid() == 0) {
            // The owner of every file may write any: run as nobody.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
            // A build tree nobody may enter (a private clone) cannot run it.
            if (::access(VELDRANO_TOOL, R_OK | X_OK) != 0) ::_exit(126);
        }
    });
    ASSERT_GT(c.pid, 0);
    const int status = c.finish();
    if (status == 126 || status == 127) GTEST_SKIP() << "cannot run the tool as another user";
    EXPECT_EQ(status, 1) << c.stderr_text;
    EXPECT_EQ(shown_records(c.stdout_text).size(), want);
    // One line as it fails; one more, with the count lost, if a later
    // commit finds room again (pages the WAL already has).
    std::size_t reports = 0;
    std::istringstream err(c.stderr_text);
    for (std::string l; std::getline(err, l);)
        if (l.find("history:") != std::string::npos &&
            l.find(": storing again after ") == std::string::npos)
            ++reports;
    EXPECT_EQ(reports, 1u) << c.stderr_text;
    EXPECT_NE(c.stderr_text.find("h.db"), std::string::npos) << c.stderr_text;
    EXPECT_NE(c.stderr_text.find(f.message), std::string::npos) << c.stderr_text;
    ::chmod(db.c_str(), 0644);
    std::string integrity;
    const std::size_t rows = db_rows(db, &integrity).size();
    EXPECT_EQ(integrity, "ok");
    EXPECT_GE(rows, rows_before);
    EXPECT_LT(rows, rows_before + want);
}

INSTANTIATE_TEST_SUITE_P(Faults, ToolHistoryFailure,
                         ::testing::Values(HistoryFailure{"full_disk", "cannot store a record"},
                                           HistoryFailure{"read_only", "readonly"}),
                         ByName());

}  // namespace
