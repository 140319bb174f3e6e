// SPDX-License-Identifier: MIT
// veldrano-host as a system service: what it tells the service manager
// (READY, STATUS, WATCHDOG, STOPPING on a notify socket the test binds), a
// site file read again on SIGHUP, and its lines on standard error with the
// journal's levels when that is the journal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/veldrano.h"
#include "host/standin/frame.h"
#include "tool_runner.h"
#include "tools/device_control.h"
#include "tools/interrupt.h"
#include "tools/json_events.h"
#include "tools/service_notify.h"
#include "tools/site.h"
#include "tools/site_session.h"
#include "tools/transports/memory_line.h"
#include "tools/transports/pty_pair.h"
#include "unit_frames.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tooltest::TempDir;

/** The service manager's end: a unix datagram socket bound in dir. */
class NotifySocket {
public:
    // Binds the path that the tests hand over as NOTIFY_SOCKET. A failure is not thrown but leaves
    // fd_ at -1, so a test must ask ok() first.
    explicit NotifySocket(const std::string& dir) : path_(dir + "/notify")
    {
        // Datagrams keep their boundaries, so one receive gives one message even when it has
        // several lines, such as READY with its STATUS.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // At most the size less one is copied into the zeroed address, so the path stays
        // null-terminated.
        path_.copy(a.sun_path, sizeof a.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    /** The messages that arrived within wait, each as sent. */
    std::vector<std::string> take(std::chrono::milliseconds wait = 0ms)
    {
        std::vector<std::string> got;
        pollfd p{fd_, POLLIN, 0};
        // The first poll may wait for the full time. Once a message has come the time-out is 0, so
        // the loop drains what is already queued and returns without waiting for more.
        while (::poll(&p, 1, got.empty() ? static_cast<int>(wait.count()) : 0) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    /** Waits up to limit for a message that starts with what; every
     *  message taken meanwhile is added to seen. */
    bool wait_for(const std::string& what, std::vector<std::string>& seen,
                  std::chrono::milliseconds limit)
    {
        // Looks at newly arrived messages, not at those already in seen, so a second wait for the
        // same text needs a second message. The limit is checked between slices of 50 ms and can
        // be passed by about one slice.
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            bool found = false;
            for (std::string& m : take(50ms)) {
                // The comparison must come before the move, which empties m. The loop goes on
                // after a match, so the rest of the batch reaches seen as well.
                found = found || m.rfind(what, 0) == 0;
                seen.push_back(std::move(m));
            }
            if (found) return true;
        }
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
};

/** The environment variable name set to value for the life of the object. */
class EnvVar {
public:
    // Keeps the pointer, not a copy, so name must outlive the object; the tests pass literals.
    EnvVar(const char* name, const std::string& value) : name_(name)
    {
        ::setenv(name, value.c_str(), 1);
    }
    // Removes the variable rather than putting an earlier value back.
    ~EnvVar() { ::unsetenv(name_); }
    // A copy would unset the variable when the first of the two is destroyed.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
};

TEST(ServiceNotify, readyThenWatchdogAtHalfItsIntervalAndStatusOnceASecondWhenItChanged)
{
    TempDir dir;
    NotifySocket manager(dir.path());
    ASSERT_TRUE(manager.ok());
    const EnvVar socket("NOTIFY_SOCKET", manager.path());
    const EnvVar watchdog("WATCHDOG_USEC", "2000000");
    // Built after the two variables are set and destroyed before they are unset, by the order of
    // declaration.
    tool::ServiceNotify n;
    if (!n.active()) GTEST_SKIP() << "built without libsystemd";
    // The interval of 2000000 microseconds is 2 s, so the sign of life is due every second.
    EXPECT_EQ(n.watchdog_every(), 1s);

    // The time is passed in by the caller, so the test moves the clock by hand and does not sleep
    // through the intervals.
    const Clock::time_point t0{};
    n.pass({2, 2, 0}, t0);
    EXPECT_TRUE(manager.take().empty()) << "nothing before READY";
    // The three numbers are the lines up, the lines in all and the records so far, as the status
    // text shows. The pass that follows at the same moment sends the first watchdog message.
    n.ready({2, 2, 0}, t0);
    n.pass({2, 2, 0}, t0);
    EXPECT_EQ(manager.take(1000ms),
              (std::vector<std::string>{"READY=1\nSTATUS=2/2 lines up, 0 records", "WATCHDOG=1"}));
    // Passes in between send nothing, records or not.
    for (int ms = 10; ms < 1000; ms += 10) n.pass({2, 2, std::uint64_t(ms / 100)}, t0 + 1ms * ms);
    EXPECT_TRUE(manager.take().empty());
    // At 1 s both are due, the watchdog message first. The time of the last record comes from the
    // real clock, so it is matched by its shape alone.
    n.pass({1, 2, 9}, t0 + 1s);
    const auto due = manager.take(1000ms);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0], "WATCHDOG=1");
    EXPECT_TRUE(std::regex_match(
        due[1], std::regex("STATUS=1/2 lines up, 9 records, last record "
                           "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << due[1];
    // The same status is not sent again; the watchdog goes on.
    n.pass({1, 2, 9}, t0 + 2s);
    EXPECT_EQ(manager.take(1000ms), std::vector<std::string>{"WATCHDOG=1"});
    n.stopping();
    // Long past the next interval, yet after STOPPING neither a watchdog message nor a status may
    // follow.
    n.pass({1, 2, 9}, t0 + 5s);
    EXPECT_EQ(manager.take(1000ms), std::vector<std::string>{"STOPPING=1"});
}

TEST(ServiceNotify, withoutANotifySocketNothingIsSent)
{
    TempDir dir;
    NotifySocket manager(dir.path());
    ASSERT_TRUE(manager.ok());
    ::unsetenv("NOTIFY_SOCKET");
    // The watchdog variable is set on purpose: without a socket it must not make the object
    // active.
    const EnvVar watchdog("WATCHDOG_USEC", "2000000");
    tool::ServiceNotify n;
    EXPECT_FALSE(n.active());
    // The calls are the same as with a socket, so callers need not ask active() before making
    // them.
    n.ready({1, 1, 0}, Clock::time_point{});
    n.pass({1, 1, 3}, Clock::time_point{} + 5s);
    n.stopping();
    EXPECT_TRUE(manager.take(100ms).empty());
}

/** A site file of listened lines: port -> [(adr, data id)]. */
std::string site_json(
    const std::vector<std::pair<std::string, std::vector<std::pair<int, int>>>>& lines)
{
    std::string s = R"({"lines": [)";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The line's name is the last character of its port: mem-A becomes A, and a path ending in
        // /3 becomes 3. The expected reload messages use that name. The port must not be empty.
        s += std::string(i ? "," : "") + R"({"port": ")" + lines[i].first + R"(", "name": ")" +
             lines[i].first.substr(lines[i].first.size() - 1) +
             R"(", "role": "listen", "units": [)";
        for (std::size_t k = 0; k < lines[i].second.size(); ++k)
            s += std::string(k ? "," : "") + R"({"adr": )" +
                 std::to_string(lines[i].second[k].first) + R"(, "data_id": )" +
                 std::to_string(lines[i].second[k].second) + "}";
        s += "]}";
    }
    return s + "]}";
}

TEST(SiteReload, addsAndRemovesLinesAndUnitsKeepsTheRestAndRefusesABadFile)
{
    TempDir dir;
    // The three good files step from one to the next: two drops address 2 of line A and adds line
    // B, and three gives address 1 of line A another data id.
    const std::string one = dir.write("one.json", site_json({{"mem-A", {{1, 11}, {2, 12}}}}));
    const std::string two =
        dir.write("two.json", site_json({{"mem-A", {{1, 11}}}, {"mem-B", {{1, 21}}}}));
    const std::string three =
        dir.write("three.json", site_json({{"mem-A", {{1, 15}}}, {"mem-B", {{1, 21}}}}));
    const std::string bad = dir.write(
        "bad.json", R"({"lines": [{"port": "mem-A", "role": "tap", "units": [{"adr": 1}]}]})");

    // The session owns the lines and this map borrows them. An entry is good while its line is
    // open, so talk() is used with ports of the current site.
    std::map<std::string, tool::MemoryLine*> lines;  // by port, the lines open
    const auto open = [&lines](const tool::LineSpec& l) {
        auto m = std::make_unique<tool::MemoryLine>(l.name);
        lines[l.port] = m.get();
        return m;
    };
    tool::CommonOptions opt;
    opt.no_db = true;
    const int fd = ::open(dir.file("events.jsonl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    tool::EventOutput out(fd);
    tool::SiteSession session(tool::SiteSpec::load(one), opt, out, open);
    // Puts n conversations on the line and runs eight passes that do not wait, so what was put in
    // is read before the counts are checked.
    const auto talk = [&](const std::string& port, const std::vector<std::uint8_t>& adrs, int n) {
        for (int i = 0; i < n; ++i) lines.at(port)->put(conversation(adrs));
        for (int i = 0; i < 8; ++i) session.step(0);
    };
    const auto data_ids = [&session] {
        std::vector<int> ids;
        for (const PMBusProtocol* d : session.devices()) ids.push_back(d->data_id);
        return ids;
    };
    // Returns what the reload wrote to standard error and checks its result against ok, so each
    // use tests the message and the outcome together.
    const auto reload = [&session](const std::string& file, bool ok = true) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(session.reload_file(file), ok);
        return ::testing::internal::GetCapturedStderr();
    };
    talk("mem-A", {1, 2}, 3);
    // A copy of the pointers, kept to show later that a unit untouched by a reload is the same
    // object and not an equal one.
    const std::vector<PMBusProtocol*> first = session.devices();
    ASSERT_EQ(first.size(), 2u);
    // Three conversations give two rounds, because the last one stays open until the next begins.
    EXPECT_EQ(session.services().rounds_of(*first[0]), 2u);

    // Reading the same file again must be a no-op: the message says so and the device pointers
    // stay.
    EXPECT_EQ(reload(one), "veldrano-host: reload: " + one + ": nothing changed\n");
    EXPECT_EQ(session.devices(), first);

    EXPECT_EQ(reload(two), "veldrano-host: reload: " + two +
                               ": added line B; removed A address 2 (data id 12)\n");
    ASSERT_EQ(data_ids(), (std::vector<int>{11, 21}));
    EXPECT_EQ(session.devices()[0], first[0]) << "the unit kept is the same device";
    EXPECT_EQ(session.services().rounds_of(*first[0]), 2u);
    // Its round goes on where it was; the address removed has no device.
    talk("mem-A", {1, 2}, 2);
    talk("mem-B", {1}, 3);
    // Two more conversations raise the count from 2 to 4. Had the reload dropped the open round,
    // one of them would have been lost.
    EXPECT_EQ(session.services().rounds_of(*first[0]), 4u);
    // Line B started fresh, so its three conversations give two rounds, as they did on line A at
    // first.
    EXPECT_EQ(session.services().rounds_of(*session.devices()[1]), 2u);

    // The whole file is refused for one bad role, and the message names the place in it. No part
    // of it may reach the running site.
    const std::string refused = reload(bad, false);
    EXPECT_NE(refused.find(bad + ": lines[0].role"), std::string::npos) << refused;
    EXPECT_NE(refused.find("the site stays as it was"), std::string::npos) << refused;
    EXPECT_EQ(data_ids(), (std::vector<int>{11, 21}));
    EXPECT_EQ(session.devices()[0], first[0]);

    // A SIGHUP is taken by the next pass, between two passes: a unit whose
    // entry changed starts again, a new device; the other line's stays.
    PMBusProtocol* b = session.devices()[1];
    // The handler must be in place before the signal is raised, as the default action of SIGHUP
    // ends the process. The default is put back after the pass.
    tool::handle_reload();
    // Names the file the signal will read. A reload by signal carries no path of its own.
    session.set_site_file(three);
    ::raise(SIGHUP);
    ::testing::internal::CaptureStderr();
    session.step(0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "veldrano-host: reload: " + three + ": changed A address 1 (data id 15)\n");
    ::signal(SIGHUP, SIG_DFL);
    EXPECT_EQ(data_ids(), (std::vector<int>{15, 21}));
    // A changed data id makes a new device, so its count begins at 0 and first[0] may no longer be
    // used from here on.
    EXPECT_EQ(session.services().rounds_of(*session.devices()[0]), 0u) << "a device started again";
    EXPECT_EQ(session.devices()[1], b);
    ::testing::internal::CaptureStderr();
    session.finish();
    ::testing::internal::GetCapturedStderr();
    // The output writes to fd, so it is flushed while the descriptor is still open.
    out.flush();
    ::close(fd);
}

TEST(SiteReload, aControlRequestForAUnitTheReloadRemovesEndsUnansweredAndLeavesTheDeviceAlone)
{
    TempDir dir;
    // The lines here have the role poll, since a control request needs the tool to be master of
    // its line.
    const auto polled = [&dir](const char* name, const std::string& units) {
        return dir.write(name, R"({"lines": [{"port": "mem-A", "name": "A", "role": "poll", )"
                               R"("units": [)" +
                                   units + "]}]}");
    };
    const std::string two =
        polled("two.json", R"({"adr": 1, "data_id": 11}, {"adr": 2, "data_id": 12})");
    const std::string one = polled("one.json", R"({"adr": 1, "data_id": 11})");
    tool::CommonOptions opt;
    opt.no_db = true;
    const int fd = ::open(dir.file("events.jsonl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    tool::EventOutput out(fd);
    tool::SiteSession session(tool::SiteSpec::load(two), opt, out, [](const tool::LineSpec& l) {
        // The line is not kept by the test: nothing is put on it, so the request stays unanswered
        // until the reload.
        return std::make_unique<tool::MemoryLine>(l.name);
    });
    // A reference to the second device, used for carry_out alone and not after the reload that
    // removes it.
    auto& removed = dynamic_cast<VELDRANO&>(*session.devices()[1]);
    int told = 0;
    // Starts as true, so the false expected below proves that the callback itself reported it.
    bool answered = true;
    session.carry_out(removed, tool::set_param_request(3),
                      [&](const tool::ControlEvent&, const tool::ControlEvent& read_back) {
                          ++told;
                          answered = read_back.answered;
                      });
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(session.reload_file(one));
    ::testing::internal::GetCapturedStderr();
    // The callback runs inside reload_file, so whoever asked is told before the device is gone and
    // does not wait for ever.
    EXPECT_EQ(told, 1) << "ended as the unit goes";
    EXPECT_FALSE(answered);
    // Its jobs, still in the line's master, run and touch nothing.
    for (int i = 0; i < 8; ++i) session.step(0);
    // The later passes must not report the same request a second time.
    EXPECT_EQ(told, 1);
    ASSERT_EQ(session.devices().size(), 1u);
    ::testing::internal::CaptureStderr();
    session.finish();
    ::testing::internal::GetCapturedStderr();
    ::close(fd);
}

/** The tool started with extra environment, standard output to /dev/null
 *  and standard error into err_file (which stays the same file). */
pid_t start(const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& env, const std::string& err_file)
{
    // The strings are kept in argv, and cargv holds pointers into them; both have to live until
    // posix_spawn has returned.
    std::vector<std::string> argv = tooltest::tool_argv(args);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs = env;
    // The test may itself run under a service manager. Its own notify, watchdog and journal
    // variables are left out, so the tool sees none but those given in env.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (kv.rfind("NOTIFY_SOCKET=", 0) != 0 && kv.rfind("WATCHDOG_", 0) != 0 &&
            kv.rfind("JOURNAL_STREAM=", 0) != 0)
            envs.push_back(kv);
    }
    // The pointers are taken once envs is complete; another push_back could move the strings and
    // leave them dangling.
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Truncating empties an existing file but keeps its inode, which the JOURNAL_STREAM test
    // depends on.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added, so err_file is opened relative to the caller's
    // directory and the change to cwd comes after.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting pid reliably, so a failure is turned
    // into -1 here for the callers to check.
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Gives the exit status, or -1 if the process was ended by a signal or ran past limit. In the
// latter case it is killed and still waited for, so no zombie is left.
int wait_exit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    int ws = 0;
    // With WNOHANG waitpid gives 0 as long as the child runs. The empty poll at the end of the
    // loop is a sleep of 10 ms.
    while (::waitpid(pid, &ws, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &ws, 0);
            return -1;
        }
        ::poll(nullptr, 0, 10);
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

TEST(ToolService, aSiteRunSaysReadyStatusAndWatchdogReloadsOnSighupAndSaysStopping)
{
    TempDir dir;
    NotifySocket manager(dir.path());
    ASSERT_TRUE(manager.ok());
    tool::PtyPair a;
    const std::string site = dir.write("site.json", site_json({{a.slave_path(), {{1, 11}}}}));
    std::atomic<bool> stop{false};
    std::thread talk([&] {  // bounded: 30 s
        // The line speaks of addresses 1 and 2 from the start, although the site file lists
        // address 1 alone at first.
        const Bytes line = conversation({1, 2});
        // At most 600 rounds of 50 ms, so the thread ends after about 30 s even if stop is not
        // set.
        for (int i = 0; i < 600 && !stop; ++i) {
            // An exception leaving a thread's function would end the whole test program, so a
            // failed write is dropped and tried again in the next turn.
            try {
                tool::write_all(a.master(), line.data(), line.size());
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    const std::string err = dir.file("err");
    const pid_t pid = start({"listen", "--site", site, "--no-db"}, dir.path(),
                            {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=400000"}, err);
    ASSERT_GT(pid, 0);
    std::vector<std::string> seen;
    // READY and the first status come in one message, so both are matched by a single prefix.
    EXPECT_TRUE(manager.wait_for("READY=1\nSTATUS=1/1 lines up, 0 records", seen, 20s))
        << tooltest::read_file(err);
    // The status once records come (the line talks every 50 ms), bounded: 20 s.
    const auto with_records = [&seen] {
        // Searches everything seen so far, because the status wanted may have come in the same
        // batch as a message waited for earlier.
        return std::any_of(seen.begin(), seen.end(), [](const std::string& m) {
            return m.rfind("STATUS=1/1 lines up, ", 0) == 0 &&
                   m.find(" records, last record ") != std::string::npos;
        });
    };
    for (int i = 0; i < 200 && !with_records(); ++i) manager.wait_for("STATUS=", seen, 100ms);
    EXPECT_TRUE(with_records()) << ::testing::PrintToString(seen);
    // Waits for a fresh message, so it shows that the watchdog still goes on after records have
    // come in.
    EXPECT_TRUE(manager.wait_for("WATCHDOG=1", seen, 10s));

    // A unit added to the site file, and the tool told to read it again.
    dir.write("site.json", site_json({{a.slave_path(), {{1, 11}, {2, 12}}}}));
    ::kill(pid, SIGHUP);
    // The line has no longer name than the last character of its path, as site_json() writes it,
    // and the message names it that way.
    const std::string said = "veldrano-host: reload: " + site + ": added " +
                             a.slave_path().substr(a.slave_path().size() - 1) +
                             " address 2 (data id 12)\n";
    // The reload has no message on the socket that is waited for here, so the error file is read
    // again every 50 ms, for up to 20 s.
    for (int i = 0; i < 400 && tooltest::read_file(err).find("reload:") == std::string::npos; ++i)
        ::poll(nullptr, 0, 50);
    EXPECT_NE(tooltest::read_file(err).find(said), std::string::npos) << tooltest::read_file(err);

    ::kill(pid, SIGTERM);
    // SIGTERM is an orderly end: STOPPING is sent first and the exit status is 0.
    EXPECT_TRUE(manager.wait_for("STOPPING=1", seen, 20s));
    EXPECT_EQ(wait_exit(pid, 20s), 0) << tooltest::read_file(err);
    stop = true;
    talk.join();
}

TEST(ToolJournal, linesGetTheirLevelWhenStandardErrorIsTheJournalAndAreUnchangedElsewhere)
{
    TempDir dir;
    const Bytes talk = conversation({4, 9});
    Bytes thrice;
    for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), talk.begin(), talk.end());
    const std::string cap = dir.write("two.cap", std::string(thrice.begin(), thrice.end()));
    // Both files are created beforehand, because the device and inode of the first are needed
    // before the tool starts.
    const std::string journal = dir.write("journal", "");
    const std::string other = dir.write("other", "");
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    // systemd names the journal's stream as device:inode. The tool can compare that pair with its
    // own standard error to learn whether it writes to the journal.
    const std::string stream =
        "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* level;  // of the tool's first line
    };
    // Level 6 is informational and 3 is an error in syslog's numbering; the second case fails on a
    // site file that does not exist.
    const Case cases[] = {
        {{"replay", cap, "--adr", "any", "--no-db"}, 0, "<6>"},
        {{"listen", "--site", dir.file("missing.json"), "--no-db"}, 2, "<3>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The journal's own stream, and a file that is not it.
        for (const std::string& to : {journal, other}) {
            // Both runs get the same JOURNAL_STREAM. What differs is the file behind standard
            // error, so the variable alone must not bring out the levels.
            const pid_t pid = start(c.args, dir.path(), {stream}, to);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(wait_exit(pid, 30s), c.status);
        }
        const std::string prefixed = tooltest::read_file(journal);
        const std::string plain = tooltest::read_file(other);
        ASSERT_FALSE(plain.empty());
        EXPECT_NE(prefixed.find(std::string(c.level) + "veldrano-host: "), std::string::npos)
            << prefixed;
        // Every line with a level, and nothing else changed. The plug-in's
        // console lines come through a thread of their own, so they may fall
        // in another place among the tool's lines from one run to the next:
        // the tool's lines in their order, the plug-in's as a set.
        std::vector<std::string> stripped;
        std::size_t at = 0;
        while (at < prefixed.size()) {
            // Without a final newline end is npos: substr then takes the rest, and at is set to
            // the size so that the loop ends.
            const std::size_t end = prefixed.find('\n', at);
            const std::string line = prefixed.substr(at, end - at);
            EXPECT_TRUE(std::regex_search(line, std::regex("^<[3467]>"))) << line;
            // The level takes three characters, as in <6>.
            stripped.push_back(line.substr(3));
            at = end == std::string::npos ? prefixed.size() : end + 1;
        }
        std::vector<std::string> plain_lines;
        std::istringstream in(plain);
        for (std::string l; std::getline(in, l);) plain_lines.push_back(l);
        const auto own = [](const std::vector<std::string>& lines) {
            std::vector<std::string> out;
            for (const std::string& l : lines)
                if (l.rfind("veldrano-host: ", 0) == 0) out.push_back(l);
            return out;
        };
        // Compared before the sorting below, which would hide a change in the order of the tool's
        // own lines.
        EXPECT_EQ(own(stripped), own(plain_lines));
        std::sort(stripped.begin(), stripped.end());
        std::sort(plain_lines.begin(), plain_lines.end());
        EXPECT_EQ(stripped, plain_lines);
    }
}

}  // namespace
