// SPDX-License-Identifier: MIT
// veldrano-host interrupted by SIGINT or stopped by SIGTERM: the summary,
// exit status 130 or 0, and a sound history, also while nobody reads its
// standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/standin/history_store.h"
#include "tool_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

/** The tool running with its standard input and output on pipes of the
 *  test's, standard error into a file. */
struct Running {
    pid_t pid = -1;
    int in = -1;   // the tool's standard input
    int out = -1;  // the tool's standard output
};

Running start(const std::vector<std::string>& args, const std::string& cwd,
              const std::string& err_file)
{
    std::vector<std::string> argv = tooltest::tool_argv(args);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int in[2], out[2];
    Running r;
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&r.pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) r.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    r.in = in[1];
    r.out = out[0];
    ::signal(SIGPIPE, SIG_IGN);
    return r;
}

/** Waits up to limit for the tool to end: its exit status, -1 when it did
 *  not end (it is then killed). */
int wait_for(pid_t pid, std::chrono::milliseconds limit, Clock::duration* took = nullptr)
{
    const auto begin = Clock::now();
    int ws = 0;
    while (::waitpid(pid, &ws, WNOHANG) == 0) {
        if (Clock::now() - begin > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &ws, 0);
            return -1;
        }
        ::poll(nullptr, 0, 5);
    }
    if (took != nullptr) *took = Clock::now() - begin;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

/** Reads fd until the text holds what, or limit passes. */
bool read_until(int fd, std::string& text, const std::string& what, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    char buf[4096];
    while (text.find(what) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (Clock::now() > end) return false;
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return text.find(what) != std::string::npos;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

TEST(ToolSignals, aBlockedStandardOutputDoesNotHoldAnInterruptedRun)
{
    tooltest::TempDir dir;
    const std::string db = dir.file("h.db");
    Running t = start({"simulate", "--interval", "0", "--db", db}, dir.path(), dir.file("err"));
    ASSERT_GT(t.pid, 0);
    // Nobody reads: the pipe fills and the tool blocks writing to it.
    const auto until = Clock::now() + std::chrono::seconds(30);
    int queued = 0;
    while (Clock::now() < until) {
        ::ioctl(t.out, FIONREAD, &queued);
        if (queued >= 60000) break;
        ::poll(nullptr, 0, 20);
    }
    ASSERT_GE(queued, 60000) << tooltest::read_file(dir.file("err"));
    ::poll(nullptr, 0, 100);  // well inside its write by now
    ::kill(t.pid, SIGTERM);
    Clock::duration took{};
    const int status = wait_for(t.pid, std::chrono::seconds(10), &took);
    EXPECT_EQ(status, 0) << tooltest::read_file(dir.file("err"));
    // Within a second on a native build; the bound leaves room for emulators
    // and sanitizers.
    EXPECT_LT(took, std::chrono::seconds(5));
    ::close(t.in);
    ::close(t.out);

    // The history opens and is sound, with the records it took.
    EXPECT_GT(HistoryStore(db).count(), 0u);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string check;
    sqlite3_exec(
        h, "PRAGMA integrity_check",
        [](void* to, int, char** v, char**) {
            *static_cast<std::string*>(to) += v[0] != nullptr ? v[0] : "";
            return 0;
        },
        &check, nullptr);
    sqlite3_close(h);
    EXPECT_EQ(check, "ok");
}

TEST(ToolSignals, anInterruptWhileTheReaderHasNotReadYetLeavesWholeLinesAndTheSummary)
{
    tooltest::TempDir dir;
    Running t = start({"simulate", "--interval", "0", "--no-db"}, dir.path(), dir.file("err"));
    ASSERT_GT(t.pid, 0);
    // The reader reads later: the pipe fills until the tool waits in write(2).
    const auto until = Clock::now() + std::chrono::seconds(30);
    int queued = 0, before = -1;
    while (Clock::now() < until && (queued < 256 * 1024 || queued != before)) {
        before = queued;
        ::poll(nullptr, 0, 200);
        ::ioctl(t.out, FIONREAD, &queued);
    }
    ASSERT_GE(queued, 256 * 1024) << tooltest::read_file(dir.file("err"));
    ::kill(t.pid, SIGINT);
    // It ends without waiting for the reader.
    EXPECT_EQ(wait_for(t.pid, std::chrono::seconds(10)), 130)
        << tooltest::read_file(dir.file("err"));
    std::string out;
    read_until(t.out, out, "no such text", std::chrono::seconds(10));
    ::close(t.in);
    ::close(t.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "the last line is whole";
    std::size_t lines = 0;
    Json::Value last;
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string errs;
        ASSERT_TRUE(reader->parse(out.data() + at, out.data() + end, &last, &errs))
            << "line " << lines << ": " << out.substr(at, end - at);
        ++lines;
    }
    EXPECT_EQ(last["event"].asString(), "summary") << lines << " lines";
}

TEST(ToolSignals, anInterruptedReplayEndsWithItsSummaryAnd130OrAStoppedOneWith0)
{
    // SIGINT is a person's interrupt; SIGTERM the way a service is stopped.
    const std::string capture =
        tooltest::read_file(std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.cap");
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        tooltest::TempDir dir;
        // The capture on standard input, which stays open: the replay waits.
        Running t = start({"replay", "-", "--no-db"}, dir.path(), dir.file("err"));
        ASSERT_GT(t.pid, 0);
        ASSERT_EQ(::write(t.in, capture.data(), capture.size()),
                  static_cast<ssize_t>(capture.size()));
        std::string out;
        // The fourth record is shown once the line falls silent.
        bool four = false;
        for (int tries = 0; tries < 200 && !four; ++tries) {
            read_until(t.out, out, "no such text", std::chrono::milliseconds(50));
            four = tooltest::of_kind(tooltest::json_lines(out), "record").size() == 4;
        }
        ASSERT_TRUE(four) << out;
        ::kill(t.pid, sig);
        EXPECT_TRUE(read_until(t.out, out, "\"summary\"", std::chrono::seconds(10))) << out;
        EXPECT_EQ(wait_for(t.pid, std::chrono::seconds(10)), sig == SIGINT ? 130 : 0)
            << tooltest::read_file(dir.file("err"));
        const auto events = tooltest::json_lines(out);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"].asString(), "summary");
        EXPECT_EQ(events.back()["rounds"].asInt(), 4);
        ::close(t.in);
        ::close(t.out);
    }
}

}  // namespace
