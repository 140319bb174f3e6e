// SPDX-License-Identifier: MIT
// veldrano-host publishing a simulated site to a broker of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "host/standin/frame.h"
#include "host/standin/history_store.h"
#include "support/mosquitto_broker.h"
#include "tool/tool_runner.h"
#include "tools/transports/pty_pair.h"

namespace {

using mqtttest::Broker;
using mqtttest::Client;
using mqtttest::Message;
using mqtttest::User;
using namespace std::chrono_literals;

// These names must match the "user" sections of kAcl, since the broker grants topics by name. The
// tool logs in as kTool, the test's subscribers as kReader, and the tests that send control
// requests as kOperator. kTool's password is later searched for in command lines, output and logs,
// so it has to be a text that would not turn up there by chance.
const User kTool{"tool", "Tool-pw-7f3a9c"};
const User kReader{"reader", "Reader-pw-19d2"};
const User kOperator{"operator", "Operator-pw-5be1"};
// A "user" line opens a section that holds for the topic lines after it. In a pattern + stands for
// exactly one level and # for the rest, so the operator may write to veldrano/site4/1/control/set,
// but not under a prefix with one level more or fewer. The reader has no write line, which the
// control test uses to send a request that must have no effect.
const char* kAcl =
    "user tool\ntopic readwrite veldrano/#\ntopic write homeassistant/#\n"
    "user reader\ntopic read veldrano/#\ntopic read homeassistant/#\n"
    "user operator\ntopic read veldrano/#\ntopic write veldrano/+/+/control/set\n";

// Text that is not JSON comes back as a null value, not as an exception. Reading a member of null
// gives null again, which counts as 0, false or an empty text, so a malformed payload shows up as
// a failed comparison in the test. The plain-text status payloads online and offline become null
// this way too.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    // A failed parse may leave part of the document in v, so v is reset and callers never see half
    // a value.
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) v = Json::Value();
    return v;
}

// Picks the messages whose topic ends in /record, in the order they arrived, duplicates included.
// For veldrano/site1/1/record, 23 characters long, the 7 from position 16 on are compared. The
// size check comes first because the subtraction is unsigned and would wrap on a shorter topic.
std::vector<Json::Value> records_of(const std::vector<Message>& messages)
{
    std::vector<Json::Value> out;
    for (const Message& m : messages)
        if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/record") == 0)
            out.push_back(parse(m.payload));
    return out;
}

// The set drops both order and repeats, so it answers whether each record came at least once.
// Tests that care about order or duplicates go through records_of instead.
std::set<std::int64_t> seqs_of(const std::vector<Message>& messages)
{
    std::set<std::int64_t> s;
    for (const auto& r : records_of(messages)) s.insert(r["seq"].asInt64());
    return s;
}

/** What docs/mqtt.md tells a consumer to do: keep the highest seq taken
 *  per data id and run (a missing run is one value of its own), and drop
 *  a record at or below it. */
class Deduplicator {
public:
    /** Whether the record is new, and so taken. */
    bool take(const Json::Value& r)
    {
        // Each new run id starts a count of its own, so its seq may begin again from a low number.
        // Records without a run share one key per data id, and there seq has to go on rising from
        // one run to the next or the later run is dropped.
        const auto key =
            std::make_pair(r["data_id"].asInt(), r.isMember("run") ? r["run"].asString() : "");
        const std::int64_t seq = r["seq"].asInt64();
        const auto it = highest_.find(key);
        // With 5 as the highest seq taken, 5 or 4 coming again is refused and 6 is taken. The
        // first record under a key is taken whatever its seq, because nothing is stored for it
        // yet.
        if (it != highest_.end() && seq <= it->second) return false;
        highest_[key] = seq;
        return true;
    }

private:
    std::map<std::pair<int, std::string>, std::int64_t> highest_;
};

/** The tool started in the background, its output in files. */
class Tool {
public:
    // Starts the tool and returns without waiting for it. The caller checks pid() to learn whether
    // the start worked, then ends the run with wait() or kill() before reading the complete
    // output.
    Tool(const std::vector<std::string>& args, const std::string& dir) : dir_(dir)
    {
        std::vector<std::string> argv = tooltest::tool_argv(args);
        std::vector<char*> cargv;
        // The pointers lead into the strings of argv, so argv must not change between here and the
        // spawn. The null pointer added after the loop marks the end of the list for posix_spawn.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Both files are opened for appending, so a second Tool on the same directory adds to what
        // the first one wrote, and its out() and err() return the earlier lines as well.
        posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out.jsonl").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // The file actions run in the order they were added. Changing directory last means a
        // relative dir in the two opens above is still resolved against the test's own working
        // directory.
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        // posix_spawn returns an error number instead of setting errno, and it does not search
        // PATH, so argv[0] has to be a path. With pid_ at -1 after a failure, wait() and kill() do
        // nothing.
        if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // A failed ASSERT leaves the test body early, and this keeps the tool from outliving it. After
    // a wait() that saw the end, or after a kill(), pid_ is -1 and nothing is sent.
    ~Tool() { kill(SIGKILL); }
    pid_t pid() const { return pid_; }
    /** The exit status, -1 when it did not end within timeout. */
    int wait(std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Polls every 20 ms with WNOHANG, because waitpid itself has no time limit. A tool that
        // never started, or was already waited for, gives -1 at once.
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int ws = 0;
            if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
                // Once the process is reaped the system may give its id to another one, so the id
                // is forgotten here and the destructor cannot signal a stranger. An end by a
                // signal is reported as -1 too, the same as a timeout.
                pid_ = -1;
                return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    // Sends the signal and then blocks until the process has ended, with no time limit and without
    // keeping its exit status. When it returns, the output files hold whatever the tool wrote on
    // its way out, which is why tests call it before they read the summary line.
    void kill(int sig)
    {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string out() const { return tooltest::read_file(dir_ + "/out.jsonl"); }
    std::string err() const { return tooltest::read_file(dir_ + "/err.txt"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// Each test gets a fresh directory and a broker of its own in it, so retained messages, queued
// sessions and the history database never carry over from one test to the next.
class MqttBroker : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = mqtttest::skip_reason();
        // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so no test
        // goes on with a null broker.
        if (!why.empty()) GTEST_SKIP() << why;
        broker = std::make_unique<Broker>(dir.path(), std::vector<User>{kTool, kReader, kOperator},
                                          kAcl);
        ASSERT_TRUE(broker->ok()) << tooltest::read_file(dir.file("setup.log"));
        // The tool is given the path of this file instead of the credentials themselves, which
        // keeps the password off its command line. The mode set next leaves the file readable and
        // writable by its owner alone.
        auth = dir.write("auth", kTool.name + ":" + kTool.password + "\n");
        ::chmod(auth.c_str(), 0600);
    }
    // Builds the command line for a simulate run. Callers depend on its layout: some remove the
    // entries at positions 1 and 2, which are --rounds and its number, and others look up --db and
    // remove it together with the entry after it. An option put in before --rounds would break the
    // first kind without a compile error.
    std::vector<std::string> args(const std::string& prefix, long rounds, int interval_ms,
                                  bool tls = false)
    {
        std::vector<std::string> a = {"simulate",
                                      "--rounds",
                                      std::to_string(rounds),
                                      "--interval",
                                      std::to_string(interval_ms),
                                      "--db",
                                      dir.file("history.db"),
                                      "--mqtt-prefix",
                                      prefix,
                                      "--mqtt-auth",
                                      auth};
        if (tls) {
            a.insert(a.end(), {"--mqtt", "mqtts://127.0.0.1:" + std::to_string(broker->tls_port()),
                               "--mqtt-cafile", broker->cafile()});
        } else {
            a.insert(a.end(), {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker->port())});
        }
        return a;
    }
    // Opens the database anew on each call and returns the row ids as rows() lists them. The tests
    // take these as the reference for the seq numbers published, and one of them calls this while
    // the tool is still writing.
    std::vector<std::int64_t> history_ids()
    {
        std::vector<std::int64_t> ids;
        for (const auto& r : HistoryStore(dir.file("history.db")).rows()) ids.push_back(r.row_id);
        return ids;
    }

    // Members are destroyed in reverse order, so the broker, which works on files under this
    // directory, goes before the directory does.
    tooltest::TempDir dir;
    std::unique_ptr<Broker> broker;
    std::string auth;
};

// The tool publishes over TLS while the subscriber listens on the plain port, both on the same
// broker. What arrives is compared with two independent accounts of the run, the record lines on
// standard output and the rows in the history.
TEST_F(MqttBroker, everyRecordArrivesOnceInOrderOverTlsAndRetainedAlarmsHoldTheLastState)
{
    Client sub(broker->port(), kReader);
    ASSERT_TRUE(sub.connected());
    sub.subscribe("veldrano/site1/#");
    const auto r = tooltest::run_tool(args("veldrano/site1", 12, 0, true), dir.path(), {}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto shown = tooltest::of_kind(tooltest::json_lines(r.out), "record");
    ASSERT_EQ(shown.size(), 12u);
    ASSERT_TRUE(sub.wait_for([](const auto& m) { return records_of(m).size() >= 12; }, 5s));
    std::this_thread::sleep_for(200ms);  // nothing more comes
    const auto got = records_of(sub.messages());
    // The wait above is content with 12 or more. Asking for exactly 12 after the pause is what
    // catches a record delivered twice.
    ASSERT_EQ(got.size(), 12u);
    const auto ids = history_ids();
    ASSERT_EQ(ids.size(), 12u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["seq"].asInt64(), ids[i]) << "in the order stored";
        EXPECT_EQ(got[i]["hex"], shown[i]["hex"]);
        EXPECT_EQ(got[i]["data_id"].asInt(), 1);
    }
    const auto summary = tooltest::json_lines(r.out).back();
    EXPECT_EQ(summary["mqtt"]["acked"].asInt(), 12);
    EXPECT_EQ(summary["mqtt"]["waiting"].asInt(), 0);

    // A new subscriber gets each point's last state, retained.
    std::map<std::string, bool> last;
    // Later events overwrite earlier ones, so the map ends up with each point's final state under
    // the topic it is published on. Alarm id 602432001 with index 22, for instance, gives
    // veldrano/site1/1/alarm/602432001/22, where the 1 after the prefix is the data id.
    for (const auto& e : tooltest::of_kind(tooltest::json_lines(r.out), "alarm_point"))
        last["veldrano/site1/1/alarm/" + e["alarm_id"].asString() + "/" +
             std::to_string(e["index"].asUInt())] = e["active"].asBool();
    ASSERT_FALSE(last.empty()) << "the simulated site raises alarms";
    Client late(broker->port(), kReader);
    late.subscribe("veldrano/site1/#");
    ASSERT_TRUE(late.wait_for(
        [&](const auto& m) {
            std::size_t n = 0;
            // Messages on other topics add 0. A new subscriber gets one retained message per
            // topic, so n reaches the size of the map once each point's state has come.
            for (const auto& x : m) n += last.count(x.topic);
            return n >= last.size();
        },
        3s));
    std::map<std::string, bool> retained;
    std::string status;
    for (const auto& m : late.messages()) {
        if (last.count(m.topic)) {
            EXPECT_TRUE(m.retained);
            retained[m.topic] = parse(m.payload)["active"].asBool();
        }
        // The status is plain text, not JSON, so the payload is kept as it came. The tool has
        // already ended here, and what the broker retains for it must be offline.
        if (m.topic == "veldrano/site1/status") status = m.payload;
    }
    EXPECT_EQ(retained, last);
    EXPECT_EQ(status, "offline");
}

// Compares the alarm messages received with the alarm_point lines on standard output, for two
// points that change often within one database batch. With 4 records to a capture, a batch of
// 1,000 rows spans 250 repeats, so publishing just the last value of a batch would lose nearly all
// the changes.
TEST_F(MqttBroker, everyChangeOfAnAlarmPointWithinOneBatchReachesTheBrokerInOrder)
{
    // The site capture a thousand times over: a replay commits its 4,000
    // records in batches of 1,000 rows, and in each batch point 22 is
    // raised and cleared and point 2 raised, cleared and raised again,
    // hundreds of times.
    const std::string once =
        tooltest::read_file(std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.cap");
    std::string capture;
    for (int i = 0; i < 1000; ++i) capture += once;
    const std::string cap = dir.write("long.cap", capture);
    Client sub(broker->port(), kReader);
    ASSERT_TRUE(sub.connected());
    sub.subscribe("veldrano/batch/1/alarm/#");
    const auto r = tooltest::run_tool({"replay", cap, "--db", dir.file("batch.db"), "--mqtt",
                                       "mqtt://127.0.0.1:" + std::to_string(broker->port()),
                                       "--mqtt-prefix", "veldrano/batch", "--mqtt-auth", auth},
                                      dir.path(), {}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each point's states: inactive at its first sight, then every change
    // as on standard output.
    std::map<std::string, std::vector<bool>> states;
    for (const auto& e : tooltest::of_kind(tooltest::json_lines(r.out), "alarm_point")) {
        auto& s = states["veldrano/batch/1/alarm/" + e["alarm_id"].asString() + "/" +
                         std::to_string(e["index"].asUInt())];
        // Standard output lists changes, while the broker also gets the state at first sight, so
        // that inactive state is put in front. A point whose first event is a raise starts as
        // false, true.
        if (s.empty()) s.push_back(false);
        s.push_back(e["active"].asBool());
    }
    const auto received = [](const std::vector<Message>& m, const std::string& topic) {
        std::vector<bool> active;
        for (const Message& x : m)
            if (x.topic == topic) active.push_back(parse(x.payload)["active"].asBool());
        return active;
    };
    const std::string points[] = {"veldrano/batch/1/alarm/602432001/22",
                                  "veldrano/batch/1/alarm/602415101/2"};
    // Point 22 changes twice in each of the 1,000 repeats, which makes 2,000 entries, and 2,001
    // with the inactive one in front.
    for (const std::string& p : points) ASSERT_GE(states[p].size(), 2000u) << p;
    ASSERT_TRUE(sub.wait_for(
        [&](const auto& m) {
            for (const std::string& p : points) {
                const auto got = received(m, p);
                // The states keep alternating, so an earlier message can carry the same value as
                // the final one. The pause after this wait takes in messages that are still on
                // their way.
                if (got.empty() || got.back() != states[p].back()) return false;
            }
            return true;
        },
        30s));
    std::this_thread::sleep_for(200ms);  // nothing more comes
    for (const std::string& p : points) {
        SCOPED_TRACE(p);
        // From the state retained when the link came online, every change
        // after it, in order; one batch's last value alone would be a few,
        // and not the changes' tail. How many depends on how soon the link
        // was online.
        const auto got = received(sub.messages(), p);
        const std::vector<bool>& all = states[p];
        ASSERT_GE(got.size(), 50u);
        // The comparison below steps back got.size() entries from the end of all, so this bound
        // must hold before it or the iterator would leave the vector. With 1,500 messages received
        // of 2,001 states, the messages are compared with the entries from 501 on.
        ASSERT_LE(got.size(), all.size());
        EXPECT_TRUE(
            std::equal(got.begin(), got.end(), all.end() - static_cast<std::ptrdiff_t>(got.size())))
            << got.size() << " of " << all.size();
    }
}

// The reader's session outlives its connections, so the same client id can take some records, go
// away during the outage and collect the rest afterwards. The two parts joined are then compared
// with the tool's history.
TEST_F(MqttBroker, brokerStoppedMidRunThenStartedAgainGetsEveryRecordAndNoCredentialIsShown)
{
    {
        Client persistent(broker->port(), kReader, "outage-reader");  // the broker queues for it
        // The subscription belongs to the session of this client id. Later clients with the same
        // id receive the records without subscribing again, so this has to happen before the tool
        // publishes its first one.
        persistent.subscribe("veldrano/site2/+/record");
    }
    const long rounds = 45;
    Tool tool(args("veldrano/site2", rounds, 100), dir.path());
    ASSERT_GT(tool.pid(), 0);
    std::string cmdline;
    // Looks for up to a second, 100 times 10 ms, until the process shows the tool's arguments. In
    // /proc they are separated by zero bytes, which std::string holds and searches like other
    // characters.
    for (int i = 0; i < 100 && cmdline.find("simulate") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        cmdline = tooltest::read_file("/proc/" + std::to_string(tool.pid()) + "/cmdline");
    }
    // Proves that the command line was really read. Without it the next check would also pass on
    // an empty text.
    EXPECT_NE(cmdline.find("--mqtt-auth"), std::string::npos);
    EXPECT_EQ(cmdline.find(kTool.password), std::string::npos);
    std::vector<Message> early;
    {
        Client sub(broker->port(), kReader, "outage-reader");
        ASSERT_TRUE(sub.wait_for([](const auto& m) { return records_of(m).size() >= 4; }, 10s));
        // The messages are copied out because the client ends with this block. From then on the
        // broker queues records for the session again.
        early = sub.messages();
    }
    broker->stop();
    // 45 rounds at 100 ms last about 4.5 s, and the stop comes after a few records, so an outage
    // of 2.5 s begins and ends while the tool is still producing. Changing the rounds, the
    // interval or this pause must keep it so.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(broker->start());
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
    Client sub(broker->port(), kReader, "outage-reader");
    const auto ids = history_ids();
    ASSERT_EQ(ids.size(), std::size_t(rounds));
    // The outcome is not asserted here, because the comparison of the two sets below tells more:
    // it shows which records are missing.
    sub.wait_for([&](const auto& m) { return seqs_of(m).count(ids.back()) > 0; }, 10s);
    const auto summary = tooltest::json_lines(tool.out()).back();
    EXPECT_EQ(summary["mqtt"]["acked"].asUInt64(), std::uint64_t(rounds)) << tool.err();
    EXPECT_EQ(summary["mqtt"]["waiting"].asInt(), 0);
    std::vector<Message> all = early;
    for (const auto& m : sub.messages()) all.push_back(m);
    const auto got = records_of(all);
    EXPECT_EQ(seqs_of(all), std::set<std::int64_t>(ids.begin(), ids.end()));
    std::vector<std::int64_t> firsts;
    std::set<std::int64_t> seen;
    std::size_t duplicates = 0;
    for (const auto& g : got) {
        // insert() reports whether the seq is new. Arrivals of 5, 6, 5, 6, 7 give firsts of 5, 6,
        // 7 and two duplicates. A record whose acknowledgement was lost in the stop may be sent
        // again, so repeats are allowed, but the first arrivals must still be in order.
        if (seen.insert(g["seq"].asInt64()).second)
            firsts.push_back(g["seq"].asInt64());
        else
            ++duplicates;
    }
    EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
    EXPECT_LE(duplicates, 32u) << "more than the records in flight at the stop";
    EXPECT_NE(tool.err().find("connection lost"), std::string::npos) << tool.err();
    for (const std::string& text : {tool.out(), tool.err(), broker->log()})
        EXPECT_EQ(text.find(kTool.password), std::string::npos);
}

// Checks that the backlog survives in the history file and not just in the tool's memory. The
// first run is killed with records unsent, and a second run on the same database has to publish
// them along with its own.
TEST_F(MqttBroker, toolKilledWhileTheBrokerIsAwayPublishesTheBacklogWhenRestarted)
{
    {
        Client persistent(broker->port(), kReader, "kill-reader");
        persistent.subscribe("veldrano/site3/+/record");
    }
    std::vector<Message> early;
    {
        // 1,000 rounds at 50 ms would take about 50 s, far longer than the steps below, so the
        // tool is still at work when it is killed.
        Tool tool(args("veldrano/site3", 1000, 50), dir.path());
        {
            Client sub(broker->port(), kReader, "kill-reader");
            ASSERT_TRUE(sub.wait_for([](const auto& m) { return records_of(m).size() >= 3; }, 10s));
            early = sub.messages();
        }
        broker->stop();
        // Records go on to the history while the broker is away.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (history_ids().size() < 12 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        // SIGKILL cannot be caught, so the tool gets no chance to send or save anything on the way
        // out. What the next run publishes can come only from what was already stored.
        tool.kill(SIGKILL);
    }
    const auto before = history_ids();
    ASSERT_GE(before.size(), 12u);
    ASSERT_TRUE(broker->start());
    Client sub(broker->port(), kReader, "kill-reader");
    const auto r = tooltest::run_tool(args("veldrano/site3", 1, 0), dir.path(), {}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto ids = history_ids();
    // The second run is asked for one round, so the history grows by exactly one row. Its id is
    // the newest, and the wait that follows uses it as the sign that the backlog before it has
    // been sent.
    ASSERT_EQ(ids.size(), before.size() + 1);
    ASSERT_TRUE(sub.wait_for([&](const auto& m) { return seqs_of(m).count(ids.back()) > 0; }, 10s));
    std::vector<Message> all = early;
    for (const auto& m : sub.messages()) all.push_back(m);
    EXPECT_EQ(seqs_of(all), std::set<std::int64_t>(ids.begin(), ids.end()))
        << "every stored record arrives";
}

// Runs the tool twice for one subscriber and feeds what arrives to the Deduplicator. With a
// history seq must go on rising across the runs, and with --no-db a new run id must set them
// apart, or the second run's records would be dropped.
TEST_F(MqttBroker, aConsumerDroppingDuplicatesTakesEveryRecordOfTheNextRunWithOrWithoutHistory)
{
    for (const bool db : {true, false}) {
        SCOPED_TRACE(db ? "two runs on one history" : "two runs with --no-db");
        const std::string prefix = db ? "veldrano/dup-db" : "veldrano/dup-nodb";
        Client sub(broker->port(), kReader);
        ASSERT_TRUE(sub.connected());
        sub.subscribe(prefix + "/+/record");
        // The two runs give 13 records. Indexes 0 and 7 are the first and last of the first run, 8
        // and 12 those of the second, and these four are offered again at the end. Changing the
        // counts means changing those indexes.
        const long rounds[] = {8, 5};
        std::size_t total = 0;
        for (const long n : rounds) {
            std::vector<std::string> a = args(prefix, n, 0);
            if (!db) {
                const auto at = std::find(a.begin(), a.end(), "--db");
                // Takes out --db together with its path, which args() always puts right behind it.
                a.erase(at, at + 2);
                a.push_back("--no-db");
            }
            const auto r = tooltest::run_tool(a, dir.path(), {}, 30);
            ASSERT_EQ(r.status, 0) << r.err;
            // The subscriber stays connected over both runs, so the number to wait for adds up: 8
            // after the first and 13 after the second.
            total += static_cast<std::size_t>(n);
            ASSERT_TRUE(
                sub.wait_for([&](const auto& m) { return records_of(m).size() >= total; }, 5s));
        }
        const auto got = records_of(sub.messages());
        ASSERT_EQ(got.size(), total);
        Deduplicator consumer;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(consumer.take(got[i])) << "record " << i << " dropped: " << got[i];
        EXPECT_EQ(got.front().isMember("run"), !db);
        // A missing member reads as null, and two nulls are equal, so with a history this compares
        // equal. Without one the two ids have to differ.
        EXPECT_EQ(got.front()["run"] == got.back()["run"], db) << "each run its own id";
        // A record of either run that comes again is dropped.
        for (const std::size_t i : {std::size_t(0), std::size_t(7), std::size_t(8), total - 1})
            EXPECT_FALSE(consumer.take(got[i])) << "record " << i << " taken twice";
    }
}

// A unit whose answers come late: its retained health says so, with the
// reason, and stays answering.
TEST_F(MqttBroker, aUnitAnsweringLateHasItInItsRetainedHealth)
{
    const auto frame = [](std::uint8_t cid2, std::size_t info = 0, unsigned char fill = 0x11) {
        const std::vector<unsigned char> bytes(info, fill);
        std::string out(yd::encoded_size(info), '\0');
        yd::encode_frame(0x20, 1, 0x60, cid2, bytes.data(), info,
                         reinterpret_cast<unsigned char*>(out.data()));
        return out;
    };
    // From the third cycle on, the 0x43 answer comes after the master asked 0x44.
    std::string capture;
    for (int c = 0; c < 6; ++c) {
        capture += frame(0x43);
        if (c < 2) capture += frame(0, 10);
        capture += frame(0x44);
        if (c >= 2) capture += frame(0, 10);
        capture += frame(0, 36, 0x22) + frame(0x47) + frame(0, 33) + frame(0x42) + frame(0, 36);
    }
    Client sub(broker->port(), kReader);
    ASSERT_TRUE(sub.connected());
    sub.subscribe("veldrano/late/1/health");
    const auto r =
        tooltest::run_tool({"replay", dir.write("late.cap", capture), "--no-db", "--mqtt",
                            "mqtt://127.0.0.1:" + std::to_string(broker->port()), "--mqtt-prefix",
                            "veldrano/late", "--mqtt-auth", auth},
                           dir.path(), {}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sub.wait_for(
        [](const auto& m) {
            return std::any_of(m.begin(), m.end(),
                               [](const Message& x) { return parse(x.payload)["late"].asBool(); });
        },
        10s))
        << r.err;
    for (const Message& x : sub.messages()) {
        const Json::Value h = parse(x.payload);
        if (!h["late"].asBool()) continue;
        EXPECT_TRUE(h["answering"].asBool()) << x.payload;
        EXPECT_NE(h["late_reason"].asString().find("came after the master had asked again"),
                  std::string::npos)
            << x.payload;
    }
}

TEST_F(MqttBroker, statusStatsSumTheCountsOfEveryLineOfTheSite)
{
    // Line A hears the capture once and line B twice: each count of the
    // site is three times the capture's.
    const std::string cap = std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.cap";
    const auto alone = tooltest::run_tool({"replay", cap, "--no-db"}, dir.path(), {}, 30);
    ASSERT_EQ(alone.status, 0) << alone.err;
    const Json::Value once = tooltest::json_lines(alone.out).back();
    const char* counts[] = {"frames", "bad_frames", "other_adr_frames", "skipped_bytes"};
    // Three times zero is zero, so a count that is 0 in the capture would prove nothing about the
    // sum.
    for (const char* c : counts) ASSERT_GT(once[c].asUInt64(), 0u) << c;
    const std::string capture = tooltest::read_file(cap);
    tool::PtyPair a, b;
    const auto hear = [](const tool::PtyPair& p, const std::string& bytes) {
        tool::write_all(p.master(), reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size());
    };
    // The bytes are written before the tool starts and wait in the terminals until it opens the
    // ports. Both lines use unit address 1, and the site file tells them apart by data ids 11 and
    // 21.
    hear(a, capture);
    hear(b, capture + capture);
    const auto line = [](const char* name, const tool::PtyPair& p, int data_id) {
        return std::string(R"({"port": ")") + p.slave_path() + R"(", "name": ")" + name +
               R"(", "role": "listen", "units": [{"adr": 1, "data_id": )" +
               std::to_string(data_id) + "}]}";
    };
    const std::string site =
        dir.write("site.json", "{\"lines\": [" + line("A", a, 11) + ", " + line("B", b, 21) + "]}");
    Client sub(broker->port(), kReader);
    ASSERT_TRUE(sub.connected());
    sub.subscribe("veldrano/stats/status/stats");
    Tool tool({"listen", "--site", site, "--no-db", "--mqtt",
               "mqtt://127.0.0.1:" + std::to_string(broker->port()), "--mqtt-prefix",
               "veldrano/stats", "--mqtt-auth", auth, "--mqtt-stats", "1"},
              dir.path());
    ASSERT_GT(tool.pid(), 0);
    // A count of 4 in the capture must read 12 for the site: 4 from line A and 8 from line B. A
    // single count that differs is enough to turn a message down.
    const auto summed = [&](const Json::Value& v) {
        for (const char* c : counts)
            if (v[c].asUInt64() != 3 * once[c].asUInt64()) return false;
        return true;
    };
    // Stats messages come while the lines are still being read, so early ones may hold smaller
    // sums, and one message with the full sums will do. The result is kept and asserted after the
    // tool has stopped, when its error output is complete for the failure text.
    const bool got = sub.wait_for(
        [&](const auto& m) {
            return std::any_of(m.begin(), m.end(),
                               [&](const Message& x) { return summed(parse(x.payload)); });
        },
        10s);
    tool.kill(SIGINT);
    const auto stats = sub.messages();
    ASSERT_TRUE(got) << (stats.empty() ? "no stats" : stats.back().payload) << tool.err();
    const Json::Value summary = tooltest::json_lines(tool.out()).back();
    EXPECT_TRUE(summed(summary)) << summary;
}

// The second port is a path that does not exist at first and later becomes a symbolic link to a
// terminal. That makes the port appear in the middle of the run without any hardware.
TEST_F(MqttBroker, eachLinesStateIsRetainedAndFollowsItsPortGoneAndBack)
{
    // Line A is there, line B's port comes only once the run is under way.
    tool::PtyPair a;
    const std::string b_port = dir.file("ttyB");
    const std::string site =
        dir.write("site.json", R"({"lines": [
            {"port": ")" + a.slave_path() +
                                   R"(", "name": "A", "role": "listen", "units": [{"adr": 1}]},
            {"port": ")" + b_port + R"(", "name": "hall/B", "role": "listen",
             "units": [{"adr": 2, "data_id": 2}]}]})");
    Client sub(broker->port(), kReader);
    ASSERT_TRUE(sub.connected());
    sub.subscribe("veldrano/lines/status/line/#");
    Tool tool({"listen", "--site", site, "--no-db", "--reopen-first-ms", "100", "--mqtt",
               "mqtt://127.0.0.1:" + std::to_string(broker->port()), "--mqtt-prefix",
               "veldrano/lines", "--mqtt-auth", auth},
              dir.path());
    ASSERT_GT(tool.pid(), 0);
    // The line is named hall/B, and a slash in a topic would start a new level, so the topic
    // carries hall_B. The payload keeps the name as configured, which is checked further down.
    const std::string topic_b = "veldrano/lines/status/line/hall_B";
    // Returns the newest payload on the topic, or null when there is none. A null value has no
    // state, so the waits below go on until a first message has come.
    const auto last_of = [](const std::vector<Message>& m, const std::string& topic) {
        Json::Value last;
        for (const Message& x : m)
            if (x.topic == topic) last = parse(x.payload);
        return last;
    };
    ASSERT_TRUE(
        sub.wait_for([&](const auto& m) { return last_of(m, topic_b)["state"] == "down"; }, 10s))
        << tool.err();
    tool::PtyPair b;
    // The link gives the missing path a real terminal behind it. The tool finds it at one of its
    // next attempts to open the port, and --reopen-first-ms 100 keeps the first of these from
    // being long in coming.
    ASSERT_EQ(::symlink(b.slave_path().c_str(), b_port.c_str()), 0);
    ASSERT_TRUE(
        sub.wait_for([&](const auto& m) { return last_of(m, topic_b)["state"] == "up"; }, 10s))
        << tool.err();
    tool.kill(SIGTERM);
    const auto live = sub.messages();
    // Takes the first message on the topic and not the last, since it describes the failure before
    // any retry and so must show 0 retries. The last message must show at least one.
    const Json::Value down = [&] {
        for (const Message& x : live)
            if (x.topic == topic_b) return parse(x.payload);
        return Json::Value();
    }();
    EXPECT_EQ(down["line"], "hall/B");
    EXPECT_EQ(down["port"], b_port);
    EXPECT_EQ(down["reason"], "cannot open: No such file or directory");
    EXPECT_EQ(down["retries"], 0);
    EXPECT_TRUE(down["since"].asString().back() == 'Z') << down;
    EXPECT_GE(last_of(live, topic_b)["retries"].asInt(), 1);
    // Retained: a client that comes later gets each line as it last stood.
    Client later(broker->port(), kReader);
    ASSERT_TRUE(later.connected());
    later.subscribe("veldrano/lines/status/line/#");
    ASSERT_TRUE(later.wait_for([](const auto& m) { return m.size() >= 2; }, 10s));
    const auto kept = later.messages();
    EXPECT_EQ(last_of(kept, "veldrano/lines/status/line/A")["state"], "up");
    EXPECT_EQ(last_of(kept, topic_b)["state"], "up");
    // The reason belongs to the down state. If it stayed in the retained message, a late
    // subscriber would see a working line with an old error.
    EXPECT_FALSE(last_of(kept, topic_b).isMember("reason"));
    for (const Message& m : kept) EXPECT_TRUE(m.retained) << m.topic;
}

// Takes the messages on exactly this topic, in order of arrival. A payload that is not JSON still
// adds a null entry, so the size of the result is the number of messages.
std::vector<Json::Value> results_of(const std::vector<Message>& messages, const std::string& topic)
{
    std::vector<Json::Value> out;
    for (const Message& m : messages)
        if (m.topic == topic) out.push_back(parse(m.payload));
    return out;
}

// Sends a table of requests and pairs each with its answer by position. The pairing relies on one
// result per request, in the order the requests were sent.
TEST_F(MqttBroker, controlRequestsOfTheAllowedAreCarriedOutAndAnsweredOthersHaveNoEffect)
{
    Client sub(broker->port(), kReader);
    ASSERT_TRUE(sub.connected());
    sub.subscribe("veldrano/site4/#");
    std::vector<std::string> a = args("veldrano/site4", 0, 100, true);
    a.erase(a.begin() + 1, a.begin() + 3);  // no --rounds: until interrupted
    a.insert(a.end(), {"--driver", "--mqtt-control"});
    Tool tool(a, dir.path());
    // Once the tool says it is online its subscription is in place.
    ASSERT_TRUE(sub.wait_for(
        [](const auto& m) {
            return std::any_of(m.begin(), m.end(), [](const Message& x) {
                return x.topic == "veldrano/site4/status" && x.payload == "online";
            });
        },
        10s))
        << tool.err();

    // The broker drops what its ACL does not allow, and still acknowledges it.
    Client intruder(broker->port(), kReader);
    // The reader may not write here, yet the publish succeeds from its side. Whether the request
    // had an effect shows only later, when the number of results is compared with the number of
    // the operator's own requests.
    ASSERT_TRUE(
        intruder.publish_acked("veldrano/site4/1/control/set", R"({"set_time":"now","id":"x"})"));

    Client op(broker->port(), kOperator);
    ASSERT_TRUE(op.connected());
    // The data id goes into the topic and the payload is sent as it stands. The error is a part of
    // the expected text, not the whole of it.
    struct Case {
        const char* data_id;
        const char* payload;
        const char* error;  // null: carried out
    };
    // The table keeps plain pointers to these two texts, so they must stay alive and unchanged for
    // as long as the cases are used. They are 1,048,576 spaces, and a request with an id of
    // 16,777,216 characters, both far over the limit of 512 bytes.
    const std::string mib(1 << 20, ' ');
    const std::string mib16 = "{\"set_param\":1,\"id\":\"" + std::string(16 << 20, 'x') + "\"}";
    const Case cases[] = {
        {"1", R"({"set_param":"245","id":"a"})", "set_param: not an integer"},
        {"1", R"({"set_param":245.5,"id":"a"})", "set_param: not an integer"},
        {"1", R"({"set_param":32768,"id":"a"})", "set_param: not an integer from -32768 to 32767"},
        {"1", R"({"set_time":"2026-02-30T00:00:00","id":"a"})", "set_time: no such date"},
        {"1", R"({"set_time":"2026-1-2T3:4:5","id":"a"})",
         "set_time: not now or YYYY-MM-DDTHH:MM:SS"},
        {"1", R"({"power":"on","set_param":1,"id":"a"})", "not exactly one of"},
        {"1", R"({"power":"up","id":"a"})", "power: not on or off"},
        {"1", R"({"power":true,"id":"a"})", "power: not on or off"},
        {"1", R"({"reboot":true,"id":"a"})", "unknown member reboot"},
        {"1", "set_param=245", "not JSON: invalid value at byte 1"},
        {"1", R"({"set_param":1 /* c */})", "not JSON: a comment at byte 16"},
        {"1", R"({"set_param":1,/* c */"id":"c"})", "not JSON: a comment at byte 16"},
        {"1", R"({"set_param":1,"id":"a","id":"b"})", "the key \"id\" is given twice"},
        {"1", R"({"set_param":1,"id":"a"} trailing)", "not JSON: the document root must not"},
        {"1", R"([{"set_param":1,"id":"a"}])", "not a JSON object"},
        {"1", "245", "not a JSON object"},
        {"1", "", "not JSON: the message is empty"},
        {"1", mib.c_str(), "more than 512 bytes"},
        {"1", mib16.c_str(), "more than 512 bytes"},
        {"1", R"({"set_param":245})", "no id"},
        {"1", R"({"set_param":245,"id":7})", "id: not a text"},
        {"9", R"({"power":"on","id":"n9"})", "no unit with data id 9"},
        {"1", R"({"set_param":245,"id":"r1"})", nullptr},
        {"1", R"({"set_param":245,"id":"r1"})", "duplicate: id r1 was carried out"},
        {"1", R"({"power":"on","id":"p7"})", nullptr},
    };
    std::size_t on_1 = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(op.publish_acked(std::string("veldrano/site4/") + c.data_id + "/control/set",
                                     c.payload, 20s));
        // Counts the requests sent to data id 1 so far, as the comparison adds 1 or 0. The request
        // to data id 9 is answered on a topic of its own and must not be waited for here.
        on_1 += std::string(c.data_id) == "1";
        // A refusal is answered at once, a request carried out after the
        // unit's answer: the next waits for it.
        if (c.error == nullptr) {
            ASSERT_TRUE(sub.wait_for(
                [&](const auto& m) {
                    return results_of(m, "veldrano/site4/1/control/result").size() >= on_1;
                },
                10s));
        }
    }
    ASSERT_TRUE(sub.wait_for(
        [&](const auto& m) {
            return results_of(m, "veldrano/site4/1/control/result").size() >= on_1 &&
                   !results_of(m, "veldrano/site4/9/control/result").empty();
        },
        20s))
        << tool.err();
    tool.kill(SIGINT);

    const auto on1 = results_of(sub.messages(), "veldrano/site4/1/control/result");
    ASSERT_EQ(on1.size(), on_1) << "one result for each request, none for the intruder's";
    std::vector<Json::Value> results;
    std::size_t k = 0;
    // Walks through the answers for data id 1 in step with the table, so results[i] belongs to
    // cases[i]. The single request for data id 9 takes its answer from the other topic and leaves
    // k where it is.
    for (const Case& c : cases)
        results.push_back(std::string(c.data_id) == "1"
                              ? on1.at(k++)
                              : results_of(sub.messages(), "veldrano/site4/9/control/result")[0]);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Json::Value& r = results[i];
        SCOPED_TRACE(std::string(c.payload).substr(0, 80));
        EXPECT_TRUE(r["time"].isString());
        if (c.error != nullptr) {
            EXPECT_FALSE(r["ok"].asBool());
            EXPECT_NE(r["error"].asString().find(c.error), std::string::npos) << r["error"];
            // A refusal has to be told in both places, with the same text in the published result
            // and on the tool's standard error.
            EXPECT_NE(tool.err().find(r["error"].asString()), std::string::npos) << tool.err();
            continue;
        }
        EXPECT_TRUE(r["ok"].asBool()) << r;
        EXPECT_EQ(r["rtn"].asInt(), 0);
        EXPECT_EQ(r["rtn_text"].asString(), "normal");
        EXPECT_EQ(r["result"].asInt(), 0);
        EXPECT_EQ(r["read_back"].asInt(), 1);
        EXPECT_EQ(r["request"], parse(c.payload));
        EXPECT_EQ(r["id"], parse(c.payload)["id"]);
    }
    // Counted from the end of the table, size - 3 is the first request with id r1, which sets a
    // parameter, and size - 1 is the one that switches the power. A case added at the end would
    // shift both.
    EXPECT_EQ(results[std::size(cases) - 3]["code"].asInt(), 310);
    EXPECT_EQ(results[std::size(cases) - 1]["code"].asInt(), 320);

    // On standard output the requests carried out and their read-backs, no more.
    std::vector<int> codes;
    for (const auto& e : tooltest::of_kind(tooltest::json_lines(tool.out()), "control"))
        codes.push_back(e["code"].asInt());
    // Two requests were carried out and each is followed by its read-back, hence four lines. The
    // refused ones, the duplicate among them, must leave no trace here.
    EXPECT_EQ(codes, (std::vector<int>{310, 311, 320, 321}));
    EXPECT_EQ(tool.err().find("warning"), std::string::npos) << tool.err();
}

// Goes through three command lines that grow out of one another: refused for the missing TLS,
// accepted with a warning, and refused again for another reason. Exit status 2 marks a refusal of
// the options.
TEST_F(MqttBroker, controlWithoutTlsIsRefusedUnlessInsecureAndThenWarned)
{
    std::vector<std::string> a = args("veldrano/site5", 1, 0);  // mqtt://
    a.insert(a.end(), {"--driver", "--mqtt-control"});
    auto r = tooltest::run_tool(a, dir.path(), {}, 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--mqtt-control needs mqtts:// and --mqtt-auth"), std::string::npos)
        << r.err;

    a.push_back("--mqtt-insecure");
    r = tooltest::run_tool(a, dir.path(), {}, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: --mqtt-insecure"), std::string::npos) << r.err;

    // A listener cannot send: simulate without --driver listens.
    a.erase(std::find(a.begin(), a.end(), "--driver"));
    // --mqtt-insecure is still among the arguments, so TLS is no longer a reason to refuse, and
    // the message must name the missing ability to send.
    r = tooltest::run_tool(a, dir.path(), {}, 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--mqtt-control: a listener cannot send"), std::string::npos) << r.err;
}

TEST_F(MqttBroker, homeAssistantDiscoveryAnnouncesEachValueAndAlarmPointOnTheToolsTopics)
{
    Client sub(broker->port(), kReader);
    ASSERT_TRUE(sub.connected());
    sub.subscribe("veldrano/site6/#");
    std::vector<std::string> a = args("veldrano/site6", 3, 0);
    a.push_back("--ha-discovery");
    const auto r = tooltest::run_tool(a, dir.path(), {}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sub.wait_for([](const auto& m) { return records_of(m).size() >= 3; }, 5s));
    // Later messages overwrite earlier ones, and the map's keys serve below as the list of topics
    // the tool really publishes on. Payloads that are not JSON are stored as null.
    std::map<std::string, Json::Value> published;  // the last payload of each topic
    for (const Message& m : sub.messages()) published[m.topic] = parse(m.payload);

    // The configs are retained: a subscriber after the run gets them all.
    Client ha(broker->port(), kReader);
    ha.subscribe("homeassistant/#");
    const std::size_t points = 27;  // operating mode 1
    // 18 analog values and 27 alarm points make 45 configs. The two kinds are counted separately
    // at the end, so one too many of one cannot hide one too few of the other.
    ASSERT_TRUE(ha.wait_for([&](const auto& m) { return m.size() >= 18 + points; }, 5s))
        << ha.messages().size();
    std::this_thread::sleep_for(200ms);  // nothing more comes
    std::set<std::string> unique_ids;
    std::size_t sensors = 0, binary = 0;
    for (const Message& m : ha.messages()) {
        SCOPED_TRACE(m.topic);
        EXPECT_TRUE(m.retained);
        const Json::Value c = parse(m.payload);
        ASSERT_TRUE(c.isObject()) << m.payload;
        EXPECT_TRUE(unique_ids.insert(c["unique_id"].asString()).second);
        ASSERT_EQ(c["availability"].size(), 2u);
        EXPECT_EQ(c["availability"][0]["topic"].asString(), "veldrano/site6/status");
        EXPECT_EQ(c["availability"][1]["topic"].asString(), "veldrano/site6/1/availability");
        EXPECT_EQ(c["availability_mode"].asString(), "all");
        EXPECT_EQ(c["payload_available"].asString(), "online");
        EXPECT_EQ(c["payload_not_available"].asString(), "offline");
        EXPECT_EQ(c["device"]["identifiers"][0].asString(), "veldrano_site6_1");
        EXPECT_FALSE(c["name"].asString().empty());
        const std::string state_topic = c["state_topic"].asString();
        // An entity whose state topic is never published would stay without a value in Home
        // Assistant. Checking this first also means the lookup below finds an entry and does not
        // create one.
        ASSERT_EQ(published.count(state_topic), 1u) << "not a topic the tool publishes";
        const Json::Value& state = published[state_topic];
        // rfind with position 0 looks at the start of the text alone, so this is a test for a
        // prefix. Whatever does not match must be an alarm point, which the other branch verifies.
        if (m.topic.rfind("homeassistant/sensor/veldrano_site6/1_analog_", 0) == 0) {
            // Cuts the number out between the last underscore and /config. The 8 is 1 for the
            // underscore and 7 for /config: in 1_analog_12/config the underscore is at position 8
            // of 18 characters, which leaves 18 - 8 - 8 = 2 characters, 12.
            const std::string index =
                m.topic.substr(m.topic.rfind('_') + 1, m.topic.size() - m.topic.rfind('_') - 8);
            ++sensors;
            EXPECT_EQ(m.topic, "homeassistant/sensor/veldrano_site6/1_analog_" + index + "/config");
            EXPECT_EQ(c["value_template"].asString(), "{{ value_json.analog[" + index + "] }}");
            EXPECT_EQ(state_topic, "veldrano/site6/1/state");
            EXPECT_TRUE(state["analog"][std::stoi(index)].isInt());
        } else {
            ++binary;
            EXPECT_EQ(m.topic.rfind("homeassistant/binary_sensor/veldrano_site6/1_alarm_", 0), 0u);
            EXPECT_EQ(c["device_class"].asString(), "problem");
            EXPECT_EQ(c["value_template"].asString(), "{{ 'ON' if value_json.active else 'OFF' }}");
            EXPECT_EQ(state_topic.rfind("veldrano/site6/1/alarm/", 0), 0u);
            EXPECT_TRUE(state["active"].isBool()) << "every point has its state retained";
        }
    }
    EXPECT_EQ(sensors, 18u);
    EXPECT_EQ(binary, points);
}

// Plays the same capture once with a history and once without. Each run is checked by itself, and
// then the first record of both is compared once the parts that may differ are taken out.
TEST_F(MqttBroker, aSitesNamesReachTheRecordsStateAndConfigsAndEveryTimeCarriesItsOffset)
{
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
    const std::string capture =
        tooltest::read_file(std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.cap");
    std::map<bool, Json::Value> record_by_db;  // the first record, but for seq and time
    for (const bool db : {true, false}) {
        SCOPED_TRACE(db ? "--db" : "--no-db");
        const std::string prefix = db ? "veldrano/named-db" : "veldrano/named-nodb";
        // The node is the prefix with its slash turned into an underscore. It differs between the
        // two runs, so the configs retained from the first are not mistaken for those of the
        // second.
        const std::string node = db ? "veldrano_named-db" : "veldrano_named-nodb";
        Client sub(broker->port(), kReader);
        ASSERT_TRUE(sub.connected());
        sub.subscribe(prefix + "/#");
        sub.subscribe("homeassistant/#");
        tool::PtyPair line;
        tool::write_all(line.master(), reinterpret_cast<const unsigned char*>(capture.data()),
                        capture.size());
        // Only the value at index 0 gets a name, a unit and a scale, so index 1 shows what is
        // published by default. The name holds single quotes on purpose, since it ends up inside a
        // quoted text of a template.
        const std::string site =
            dir.write("site.json",
                      "{\"lines\": [{\"port\": \"" + line.slave_path() +
                          "\", \"name\": \"hall A\", \"role\": \"listen\", \"units\": [{\"adr\": "
                          "1, \"values\": [{\"index\": 0, \"name\": \"return 'air'\", "
                          "\"unit\": \"°C\", \"scale\": 0.1}]}]}]}");
        std::vector<std::string> a = {"listen",
                                      "--site",
                                      site,
                                      "--rounds",
                                      "2",
                                      "--mqtt",
                                      "mqtt://127.0.0.1:" + std::to_string(broker->port()),
                                      "--mqtt-prefix",
                                      prefix,
                                      "--mqtt-auth",
                                      auth,
                                      "--ha-discovery"};
        if (db)
            a.insert(a.end(), {"--db", dir.file("named.db")});
        else
            a.push_back("--no-db");
        const auto r = tooltest::run_tool(a, dir.path(), {}, 30);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(sub.wait_for(
            [&](const auto& m) {
                return records_of(m).size() >= 2 &&
                       std::count_if(m.begin(), m.end(), [](const Message& x) {
                           return x.topic.rfind("homeassistant/sensor/", 0) == 0;
                       }) >= 18;
            },
            5s));
        std::map<std::string, Json::Value> published;
        for (const Message& m : sub.messages()) published[m.topic] = parse(m.payload);

        const auto records = records_of(sub.messages());
        for (const Json::Value& rec : records) {
            EXPECT_EQ(rec["line"].asString(), "hall A") << rec;
            ASSERT_EQ(rec["values"].size(), 1u) << rec;
            EXPECT_EQ(rec["values"][0]["name"].asString(), "return 'air'");
            EXPECT_EQ(rec["values"][0]["unit"].asString(), "°C");
            // A raw reading of 245 with the scale 0.1 must be published as 24.5. The tolerance is
            // there because 0.1 has no exact binary form.
            EXPECT_NEAR(rec["values"][0]["value"].asDouble(), rec["analog"][0].asInt() * 0.1, 1e-4);
            EXPECT_TRUE(std::regex_match(rec["time"].asString(), iso)) << rec["time"];
        }
        // The two runs differ in seq, in the run that --no-db adds and in
        // the second of the clock that stamped the record.
        Json::Value first = records.at(0);
        EXPECT_EQ(first.isMember("run"), !db) << first;
        first.removeMember("seq");
        first.removeMember("run");
        first.removeMember("time");
        first.removeMember("stamp");
        const std::string hex = first["hex"].asString();
        // A byte takes two hex digits, so this cuts off 14 digits, the last 7 bytes of the record.
        // The rest of the hex text is compared in full.
        first["hex"] = hex.substr(0, hex.size() - 2 * 7);
        record_by_db[db] = first;

        const Json::Value& state = published[prefix + "/1/state"];
        EXPECT_TRUE(std::regex_match(state["time"].asString(), iso)) << state;
        EXPECT_NEAR(state["values"]["return 'air'"].asDouble(), state["analog"][0].asInt() * 0.1,
                    1e-4)
            << state;
        std::size_t alarms = 0;
        for (const auto& [topic, payload] : published)
            if (topic.rfind(prefix + "/1/alarm/", 0) == 0) {
                ++alarms;
                EXPECT_TRUE(std::regex_match(payload["time"].asString(), iso)) << topic;
            }
        EXPECT_GT(alarms, 0u);

        // A config that never arrived is created here as null, and the checks below then fail on
        // empty texts instead of throwing.
        const Json::Value& named = published["homeassistant/sensor/" + node + "/1_analog_0/config"];
        EXPECT_EQ(named["name"].asString(), "return 'air'");
        EXPECT_EQ(named["unit_of_measurement"].asString(), "°C");
        // The name sits between single quotes in the template, so its own quotes need a backslash
        // in front. Without it the template's text would end in the middle of the name.
        EXPECT_EQ(named["value_template"].asString(),
                  R"({{ value_json['values']['return \'air\''] }})");
        const Json::Value& plain = published["homeassistant/sensor/" + node + "/1_analog_1/config"];
        EXPECT_EQ(plain["name"].asString(), "Analog 1");
        EXPECT_FALSE(plain.isMember("unit_of_measurement"));
        EXPECT_EQ(plain["value_template"].asString(), "{{ value_json.analog[1] }}");
    }
    EXPECT_EQ(record_by_db[true], record_by_db[false]);
}

// True once the prefix's status topic has said online at any time, even if a later message said
// otherwise.
bool online(const std::vector<Message>& m, const std::string& prefix)
{
    return std::any_of(m.begin(), m.end(), [&](const Message& x) {
        return x.topic == prefix + "/status" && x.payload == "online";
    });
}

// Leaves retained requests on the control topic and lets the tool meet them at a first start,
// while it is running, at a second start and after the broker came back. Each meeting must give a
// refusal, and neither run may print a control line.
TEST_F(MqttBroker, aRetainedRequestIsRefusedAtEveryStartAndReconnectAndNeverCarriedOut)
{
    Client op(broker->port(), kOperator);
    ASSERT_TRUE(op.publish_acked("veldrano/site7/1/control/set", R"({"set_param":245,"id":"kept"})",
                                 5s, true));
    Client sub(broker->port(), kReader);
    sub.subscribe("veldrano/site7/#");
    std::vector<std::string> a = args("veldrano/site7", 0, 100, true);
    a.erase(a.begin() + 1, a.begin() + 3);  // no --rounds: until interrupted
    a.insert(a.end(), {"--driver", "--mqtt-control", "--mqtt-stats", "1"});
    // Counts the results on the topic whatever they say. That each is a refusal for being retained
    // is checked at the end, over the results of both subscribers together.
    const auto refusals = [](const std::vector<Message>& m) {
        return results_of(m, "veldrano/site7/1/control/result").size();
    };
    std::string out;
    {
        Tool first(a, dir.path());
        ASSERT_TRUE(sub.wait_for([&](const auto& m) { return refusals(m) >= 1; }, 10s))
            << first.err();
        // Published retained while the tool listens: the flag comes with it.
        ASSERT_TRUE(op.publish_acked("veldrano/site7/1/control/set",
                                     R"({"power":"off","id":"live"})", 5s, true));
        ASSERT_TRUE(sub.wait_for([&](const auto& m) { return refusals(m) >= 2; }, 10s));
        first.kill(SIGINT);
        out += first.out();
    }
    // The subscriber from before is still connected, so its count goes on from 2, and the third
    // result is the second start's answer. The request it meets is the one with id live, which
    // replaced the first on the broker.
    Tool second(a, dir.path());
    // The broker keeps the last retained message of the topic.
    ASSERT_TRUE(sub.wait_for([&](const auto& m) { return refusals(m) >= 3; }, 10s)) << second.err();
    broker->stop();
    ASSERT_TRUE(broker->start());
    // A client new to the restarted broker begins with an empty list. One refusal seen by it
    // therefore belongs to the time after the restart.
    Client after(broker->port(), kReader);
    after.subscribe("veldrano/site7/#");
    ASSERT_TRUE(after.wait_for([&](const auto& m) { return refusals(m) >= 1; }, 15s))
        << second.err();
    // The refusals are counted by their reason.
    ASSERT_TRUE(after.wait_for(
        [](const auto& m) {
            for (const Message& x : m)
                if (x.topic == "veldrano/site7/status/stats" &&
                    parse(x.payload)["control"]["retained"].asUInt64() >= 1)
                    return true;
            return false;
        },
        5s));
    second.kill(SIGINT);
    out += second.out();
    std::vector<Json::Value> all = results_of(sub.messages(), "veldrano/site7/1/control/result");
    for (const auto& r : results_of(after.messages(), "veldrano/site7/1/control/result"))
        all.push_back(r);
    for (const Json::Value& r : all) {
        SCOPED_TRACE(r.toStyledString());
        EXPECT_FALSE(r["ok"].asBool());
        EXPECT_EQ(r["error"].asString().rfind("retained: ", 0), 0u);
        EXPECT_TRUE(r["id"] == "kept" || r["id"] == "live");
    }
    EXPECT_TRUE(tooltest::of_kind(tooltest::json_lines(out), "control").empty())
        << "the unit was commanded";
}

/** A mosquitto of the test's own with the listeners it is given. */
class Listeners {
public:
    // The file is written by a temporary stream that closes at the end of its statement, so it is
    // complete before the broker reads it. per_listener_settings stands ahead of the listeners
    // because Mosquitto wants it before the access settings it governs.
    Listeners(const std::string& dir, const std::string& conf) : conf_(dir + "/more.conf")
    {
        std::ofstream(conf_) << "user root\nper_listener_settings true\n" << conf;
        // The argument list of posix_spawn is declared without const for historical reasons of C,
        // but the strings are not written to, so the casts do no harm.
        std::vector<char*> argv = {const_cast<char*>(mqtttest::kBroker), const_cast<char*>("-c"),
                                   const_cast<char*>(conf_.c_str()), nullptr};
        if (posix_spawn(&pid_, mqtttest::kBroker, nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Listeners()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Tries 250 times with 20 ms between, about 5 s in all, until the port accepts a connection.
    // If the broker could not be started at all, it returns false without waiting.
    bool up(int port) const
    {
        for (int i = 0; i < 250 && pid_ > 0; ++i, std::this_thread::sleep_for(20ms))
            if (mqtttest::port_open(port)) return true;
        return false;
    }

private:
    std::string conf_;
    pid_t pid_ = -1;
};

// Gives each run one thing that is wrong, so that the message can be tied to its cause. Each must
// end normally with nothing acknowledged, and name the failure a single time although it keeps
// trying.
TEST_F(MqttBroker, eachConnectionFailureIsNamedOnceAsItHappens)
{
    // Certificates for the broker's own key: one for another host name and
    // one that expired, by the broker's CA; and a CA of its own.
    const std::string d = dir.path();
    // Both broker certificates are made from the same signing request, so they fit the broker's
    // key and differ in a single respect. The expired one carries the right address and is signed
    // by the right CA, so its dates are the only thing to object to. The commands are joined with
    // &&, so a step that fails gives a status other than 0.
    const std::string cmd =
        "cd '" + d +
        "' && printf 'subjectAltName=DNS:other.example\\n' > other.ext"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
        " -out other.crt -days 2 -extfile other.ext"
        " && mkdir -p cadb && : > cadb/index.txt && echo 01 > cadb/serial"
        " && printf '[ca]\\ndefault_ca=t\\n[t]\\ndatabase=cadb/index.txt\\nnew_certs_dir=cadb\\n"
        "serial=cadb/serial\\ndefault_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n"
        "[x]\\nsubjectAltName=IP:127.0.0.1\\n' > ca.cnf"
        " && openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in server.csr"
        " -out expired.crt -startdate 20200101000000Z -enddate 20200102000000Z -extensions x"
        " -notext"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout other-ca.key -out other-ca.crt -days 2 -subj /CN=another-ca"
        " >>setup.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << tooltest::read_file(dir.file("setup.log"));
    const int other_host = mqtttest::free_port(), expired = mqtttest::free_port();
    std::string conf;
    // Both listeners let clients in without credentials and share the CA and the key. They differ
    // in port and certificate, so a refusal there can come only from the certificate check.
    for (const auto& [port, cert] : {std::pair{other_host, "other.crt"}, {expired, "expired.crt"}})
        conf += "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\ncafile " +
                d + "/ca.crt\ncertfile " + d + "/" + cert + "\nkeyfile " + d + "/server.key\n";
    Listeners more(d, conf);
    ASSERT_TRUE(more.up(other_host) && more.up(expired));
    const std::string bad = dir.write("bad-auth", "tool:not-the-password\n");
    ::chmod(bad.c_str(), 0600);

    const std::string tls = "mqtts://127.0.0.1:";
    const std::string plain = "mqtt://127.0.0.1:";
    const auto p = [](int port) { return std::to_string(port); };
    struct Case {
        const char* what;
        std::string url;
        std::string cafile;
        std::string auth;
        std::string said;  // empty: connects
    };
    // The valid case is the control: it shows that the same options work when nothing is wrong.
    // The last case takes a port nobody listens on.
    const Case cases[] = {
        {"valid", tls + p(broker->tls_port()), broker->cafile(), auth, ""},
        {"another CA", tls + p(broker->tls_port()), d + "/other-ca.crt", auth,
         "certificate in certificate chain (not signed by a CA of " + d + "/other-ca.crt)"},
        {"another host name", tls + p(other_host), broker->cafile(), auth,
         "TLS: the broker's certificate is refused: IP address mismatch (it is not for "
         "127.0.0.1)"},
        {"expired", tls + p(expired), broker->cafile(), auth,
         "TLS: the broker's certificate is refused: certificate has expired"},
        {"mqtts to a plain port", tls + p(broker->port()), broker->cafile(), auth,
         "a plain MQTT port? mqtt://"},
        {"mqtt to a TLS port", plain + p(broker->tls_port()), "", auth,
         "the broker closed the connection before answering (is " + p(broker->tls_port()) +
             " a TLS port? mqtts://)"},
        {"credentials refused", plain + p(broker->port()), "", bad,
         "the broker refused the credentials: Not authorized"},
        {"unreachable", plain + p(mqtttest::free_port()), "", auth,
         "Connection refused; records wait"},
    };
    // The cases side by side: each run tries again for some seconds.
    std::vector<tooltest::Run> runs(std::size(cases));
    std::vector<std::thread> threads;
    // The vector of runs has its full size beforehand and each thread writes just its own element,
    // so no lock is needed. The index is captured by value because the loop goes on changing it,
    // while the rest is captured by reference and stays valid until the threads are joined.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] {
            const Case& c = cases[i];
            // 12 rounds at 300 ms last about 3.6 s, which leaves room for several attempts to
            // connect. Each case has its own prefix, and none uses a history, so runs side by side
            // do not mix.
            std::vector<std::string> a = {"simulate",
                                          "--rounds",
                                          "12",
                                          "--interval",
                                          "300",
                                          "--no-db",
                                          "--mqtt-prefix",
                                          std::string("veldrano/fail") + p(int(i)),
                                          "--mqtt-auth",
                                          c.auth,
                                          "--mqtt",
                                          c.url,
                                          "--mqtt-insecure"};
            if (!c.cafile.empty()) a.insert(a.end(), {"--mqtt-cafile", c.cafile});
            runs[i] = tooltest::run_tool(a, d, {}, 30);
        });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const tooltest::Run& r = runs[i];
        SCOPED_TRACE(c.what);
        // A broker out of reach is no failure of the run itself: the tool still ends with 0.
        EXPECT_EQ(r.status, 0) << r.err;
        const auto summary = tooltest::json_lines(r.out).back();
        if (c.said.empty()) {
            EXPECT_EQ(summary["mqtt"]["acked"].asInt(), 12) << r.err;
            EXPECT_EQ(r.err.find("records wait"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(summary["mqtt"]["acked"].asInt(), 0) << r.err;
        // Said once, though tried again every second or two.
        std::size_t n = 0;
        for (auto at = r.err.find(c.said); at != std::string::npos; at = r.err.find(c.said, at + 1))
            ++n;
        EXPECT_EQ(n, 1u) << r.err;
        // Counts a phrase that does not depend on the cause. It would also find a second message
        // with other words, which the count of the expected text before it would miss.
        n = 0;
        for (auto at = r.err.find("records wait"); at != std::string::npos;
             at = r.err.find("records wait", at + 1))
            ++n;
        EXPECT_EQ(n, 1u) << "one failure, said once: " << r.err;
    }
}

// Measures the time between records in quiet, then sends thousands of requests at once and looks
// for the longest time between records until they are answered. The tool is started by hand here
// because the Tool class sends standard output to a file, and this test needs it on a terminal.
TEST_F(MqttBroker, aFloodOfRequestsIsAnsweredInFullAndTheLineKeepsItsPace)
{
    // The tool's standard output on a terminal: one line at a time, as it
    // comes, so the records' times are the line's.
    tool::PtyPair terminal;
    std::vector<std::string> a = args("veldrano/flood", 0, 100, true);
    a.erase(a.begin() + 1, a.begin() + 3);
    a.insert(a.end(),
             {"--driver", "--mqtt-control", "--mqtt-stats", "1", "--format", "json", "--no-db"});
    // Both searches are done before the removal starts, so they look at the unchanged list. The
    // range covers --db and its path.
    a.erase(std::find(a.begin(), a.end(), "--db"), std::find(a.begin(), a.end(), "--db") + 2);
    std::vector<std::string> argv = tooltest::tool_argv(a);
    std::vector<char*> cargv;
    for (auto& x : argv) cargv.push_back(x.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, terminal.slave_path().c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, dir.file("err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Each record's time is taken on a thread of its own, as the line comes,
    // whatever the test's own thread is busy with (counting the results of
    // a flood takes a while under an emulator).
    std::mutex records_mu;
    // Filled by the reader thread and read by the test's thread, so each access holds records_mu.
    // The tests of time work on copies, which keeps the lock short and the reader on time.
    std::vector<std::chrono::steady_clock::time_point> all_records;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::string pending;
        char buf[65536];
        while (reading) {
            pollfd pf{terminal.master(), POLLIN, 0};
            // The limit of 5 ms lets the loop look at its flag again soon even when nothing
            // arrives, so the join at the end does not hang.
            if (::poll(&pf, 1, 5) <= 0) continue;
            const ssize_t n = ::read(terminal.master(), buf, sizeof buf);
            if (n <= 0) continue;
            const auto now = std::chrono::steady_clock::now();
            pending.append(buf, static_cast<std::size_t>(n));
            // A read may end in the middle of a line, so the unfinished rest stays in pending for
            // the next one. Lines that came in the same read share one time.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                // A match past the newline belongs to a later line, and no match gives the largest
                // possible number. In both cases the comparison is false and this line is not
                // counted.
                if (pending.find("\"event\":\"record\"") < nl) {
                    std::lock_guard<std::mutex> lk(records_mu);
                    all_records.push_back(now);
                }
                pending.erase(0, nl + 1);
            }
        }
    });
    // Ends the reader on each way out of the test, a failed ASSERT included, since destroying a
    // thread that was not joined ends the whole program. It is declared after the thread and its
    // flag, so it is destroyed before them.
    const struct Stop {
        std::atomic<bool>& reading;
        std::thread& reader;
        ~Stop()
        {
            reading = false;
            reader.join();
        }
    } stop{reading, reader};
    const auto record_count = [&] {
        std::lock_guard<std::mutex> lk(records_mu);
        return all_records.size();
    };
    Client sub(broker->port(), kReader);
    sub.subscribe("veldrano/flood/#");
    const auto until = [&](std::size_t n, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (record_count() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return record_count() >= n;
    };
    ASSERT_TRUE(sub.wait_for([](const auto& m) { return online(m, "veldrano/flood"); }, 10s));
    ASSERT_TRUE(until(12, 20s)) << tooltest::read_file(dir.file("err.txt"));
    std::vector<std::chrono::steady_clock::time_point> records;
    {
        std::lock_guard<std::mutex> lk(records_mu);
        records = all_records;
    }
    std::vector<std::chrono::steady_clock::duration> gaps;
    // Starts at 2 to leave out the gap between the first two records, which still belongs to the
    // start. 12 records give 10 gaps, and the one at index 5 after sorting is taken as the cycle,
    // so a single slow gap does not distort it.
    for (std::size_t i = 2; i < records.size(); ++i) gaps.push_back(records[i] - records[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    const auto cycle = gaps[gaps.size() / 2];
    const std::size_t before = records.size();

#ifdef VELDRANO_SANITIZED
    // An instrumented tool is several times slower: a smaller flood, and
    // no figure of time.
    constexpr int kFlood = 2000;
    constexpr bool kTimed = false;
    // The bound is not used when kTimed is false, but the check below is still compiled and needs
    // the name.
    constexpr int kGapCycles = 0;
#elif defined(VELDRANO_EMULATED)
    // Under qemu-arm the whole flood is answered in 6 to 11 s on two cores,
    // the longest gap 190 to 380 ms: twice the room, still well short of the
    // requests starving the polling.
    constexpr int kFlood = 10000;
    constexpr bool kTimed = true;
    constexpr int kGapCycles = 6;
#else
    constexpr int kFlood = 10000;
    constexpr bool kTimed = true;
    // With a cycle of 100 ms the longest gap has to stay under 300 ms.
    constexpr int kGapCycles = 3;
#endif
    Client op(broker->port(), kOperator);
    ASSERT_TRUE(op.connected());
    const auto sent = std::chrono::steady_clock::now();
    // Sends without waiting for acknowledgements, to pile the requests up. Each id is used once,
    // so none is refused as a duplicate, and i % 300 keeps the values from 0 to 299, within the
    // range a parameter may have.
    for (int i = 0; i < kFlood; ++i)
        op.publish("veldrano/flood/1/control/set", "{\"set_param\":" + std::to_string(i % 300) +
                                                       ",\"id\":\"f" + std::to_string(i) + "\"}");
    const auto answered = [&] { return sub.count("veldrano/flood/1/control/result"); };
    sub.wait_for_count("veldrano/flood/1/control/result", std::size_t(kFlood), 60s);
    const auto took = std::chrono::steady_clock::now() - sent;
    // Waits for two more records, so that a gap still open when the last answer came is closed and
    // counted.
    until(record_count() + 2, 5s);
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    {
        std::lock_guard<std::mutex> lk(records_mu);
        records = all_records;
    }

    std::map<std::string, int> by_error;
    int ok = 0;
    for (const auto& r : results_of(sub.messages(), "veldrano/flood/1/control/result")) {
        // Groups the refusals by the text before the first colon, so "duplicate: id r1 was carried
        // out" counts as duplicate. Without a colon the whole text becomes the key.
        if (r["ok"].asBool())
            ++ok;
        else
            ++by_error[r["error"].asString().substr(0, r["error"].asString().find(':'))];
    }
    auto longest = std::chrono::steady_clock::duration::zero();
    // Begins with the gap between the last record of the quiet time and the first one after it, so
    // a stall right at the start of the flood is measured too. At least 12 records came before, so
    // i - 1 is a valid index.
    for (std::size_t i = before; i < records.size(); ++i)
        longest = std::max(longest, records[i] - records[i - 1]);
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::string figures = "results " + std::to_string(answered()) + " of " +
                          std::to_string(kFlood) + " in " + std::to_string(ms(took)) +
                          " ms; carried out " + std::to_string(ok);
    for (const auto& [e, n] : by_error) figures += ", " + e + " " + std::to_string(n);
    const std::string err = tooltest::read_file(dir.file("err.txt"));
    figures += "; cycle " + std::to_string(ms(cycle)) + " ms, longest gap " +
               std::to_string(ms(longest)) + " ms; " +
               std::to_string(std::count(err.begin(), err.end(), '\n')) + " lines on stderr";
    std::cout << "flood: " << figures << std::endl;
    EXPECT_EQ(answered(), std::size_t(kFlood)) << figures;
    // Answering each request with a refusal would satisfy the count above, so at least one must
    // really have been carried out.
    EXPECT_GT(ok, 0) << figures;
    // The cadence holds: under twice the cycle on a quiet machine (the
    // figures above); the bound leaves room for a loaded one, and still
    // catches the requests starving the polling (over a second before).
    if (kTimed) {
        EXPECT_LT(longest, kGapCycles * cycle) << figures;
    }
}

}  // namespace
