// SPDX-License-Identifier: MIT
// Sites of several units and lines, served by the tool in one process.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "host/standin/frame.h"
#include "tool_runner.h"
#include "tools/json_events.h"
#include "tools/sim_unit.h"
#include "tools/site.h"
#include "tools/site_session.h"
#include "tools/transports/memory_line.h"
#include "tools/transports/pty_pair.h"
#include "unit_frames.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tooltest::json_lines;
using tooltest::of_kind;
using tooltest::run_tool;
using tooltest::TempDir;

/** What a listener's record holds, worked out from the frames of a line:
 *  per address the answers in the order heard. A round's status, alarms
 *  and parameters are those of one cycle; its analog values come from the
 *  0x42 answer that closes it, the first of the next cycle. */
std::map<int, std::vector<Json::Value>> records_heard(const std::string& capture)
{
    // The INFO of each answer is filed under the query it replies to, so the n-th entry of every
    // query's list belongs to the n-th cycle as long as each query was answered once.
    std::map<int, std::map<int, std::vector<Bytes>>> answers;  // adr -> query -> INFO
    std::map<int, int> asked;                                  // adr -> last command
    yd::FrameDecoder d;
    d.feed(reinterpret_cast<const unsigned char*>(capture.data()), capture.size(),
           [&](yd::FrameEvent ev, const unsigned char* f, std::size_t n) {
               // Damaged frames are dropped before they touch the maps, so they neither open a
               // query nor use one up.
               if (ev != yd::FrameEvent::kGood) return;
               const int adr = f[1];
               // Byte 3 holds the command of a query or the return code of an answer; values from
               // 0x41 up are taken as queries. A query repeated or replaced before its answer
               // overwrites the earlier one.
               if (f[3] >= 0x41) {
                   asked[adr] = f[3];
               } else if (asked.count(adr) != 0) {
                   answers[adr][asked[adr]].emplace_back(f + 6, f + n);
                   // One query takes one answer: a second answer without a new query is not filed.
                   // The erase has to follow the line above, which still reads the command.
                   asked.erase(adr);
               }
           });
    std::map<int, std::vector<Json::Value>> records;
    for (auto& [adr, by_query] : answers) {
        // Record i needs the 0x47 answer of its cycle and the 0x42 answer of the next, so 21
        // answers to 0x42 give at most 20 records and an unclosed last cycle gives none. Writing i
        // + 1 on the left keeps the unsigned bound right for an empty list. The 0x43 and 0x44
        // lists are indexed by the same i, so the capture must hold an answer to both in every
        // cycle counted.
        for (std::size_t i = 0; i < by_query[0x47].size() && i + 1 < by_query[0x42].size(); ++i) {
            Json::Value r(Json::objectValue);
            // Entry i + 1 is the answer that closes cycle i; with entry i the analog values would
            // lag one cycle behind the tool's records.
            const Bytes& a = by_query[0x42][i + 1];
            // Eighteen signed 16-bit values, high byte first: the bytes 0xFF 0x9C make 0xFF9C,
            // which the cast turns into -100 instead of 65436.
            for (std::size_t k = 0; k < 18; ++k)
                r["analog"].append(static_cast<std::int16_t>((a[2 * k] << 8) | a[2 * k + 1]));
            // Status and alarms start at byte 1 of their INFO, as byte 0 is not part of the
            // values; the parameters below start at byte 0.
            for (std::size_t k = 1; k <= 9; ++k) r["status"].append(by_query[0x43][i][k]);
            for (std::size_t k = 1; k <= 35; ++k) r["alarms"].append(by_query[0x44][i][k]);
            for (std::size_t k = 0; k < 33; ++k) r["params"].append(by_query[0x47][i][k]);
            records[adr].push_back(r);
        }
    }
    return records;
}

// The expected records are worked out from the captured frames, not from the simulator's settings,
// so a record that mixes two units or two cycles differs from what was on the line.
TEST(SimulatedSite, fourUnitsOnOneLineGiveTwentyRecordsEachOfTheirOwnAnswers)
{
    TempDir dir;
    const auto r =
        run_tool({"simulate", "--units", "4", "--rounds", "20", "--no-db", "--capture", "line.cap"},
                 dir.path(), {}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    // An address without one complete record has no entry here, and the at() below then throws and
    // fails the test.
    const auto heard = records_heard(tooltest::read_file(dir.file("line.cap")));
    std::map<int, int> seen;
    for (const Json::Value& rec : of_kind(json_lines(r.out), "record")) {
        const int id = rec["data_id"].asInt();
        ASSERT_GE(id, 1);
        ASSERT_LE(id, 4);
        EXPECT_EQ(rec["line"].asString(), "simulated line");
        const auto& expected = heard.at(id);  // unit k at ADR k, data id k
        // Records of the four units may interleave in the output, so each data id keeps its own
        // position in its expected list.
        const int i = seen[id]++;
        ASSERT_LT(static_cast<std::size_t>(i), expected.size()) << "data id " << id;
        for (const char* field : {"analog", "status", "alarms", "params"})
            EXPECT_EQ(rec[field], expected[static_cast<std::size_t>(i)][field])
                << "data id " << id << ", record " << i << ", " << field;
    }
    // The loop checks only the records that came; this count is what notices missing ones.
    EXPECT_EQ(seen, (std::map<int, int>{{1, 20}, {2, 20}, {3, 20}, {4, 20}}));
}

TEST(SimulatedSite, lateAnswersOfOneUnitLeaveEveryRecordOfItsOwnStatusAndAreCounted)
{
    TempDir dir;
    // The 0x42 answers of unit 2 in two cycles come after the master's
    // time-out, once it has asked 0x43.
    const std::string scenario =
        dir.write("late.json",
                  R"({"faults": [{"cycle": 2, "kind": "late", "query": "0x42", "adr": 2},
                       {"cycle": 5, "kind": "late", "query": "0x42", "adr": 2}]})");
    const auto r =
        run_tool({"simulate", "--units", "2", "--rounds", "5", "--no-db", "--scenario", scenario},
                 dir.path(), {}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = json_lines(r.out);
    Json::Value status(Json::arrayValue);
    for (const int b : tool::UnitScenario().status) status.append(b);
    std::map<int, int> seen;
    for (const Json::Value& rec : of_kind(events, "record")) {
        const int id = rec["data_id"].asInt();
        EXPECT_EQ(rec["status"], status) << "data id " << id << ", record " << seen[id];
        ++seen[id];
    }
    EXPECT_EQ(seen, (std::map<int, int>{{1, 5}, {2, 5}}));
    const Json::Value& adrs = events.back()["lines"][0]["addresses"];
    ASSERT_EQ(adrs.size(), 2u) << r.out;
    EXPECT_FALSE(adrs[0].isMember("withheld_answers"));
    EXPECT_EQ(adrs[1]["withheld_answers"].asInt(), 2);
    EXPECT_NE(adrs[1]["withheld_reason"].asString().find(
                  "answered 0x42 after the master had asked 0x43, and the 0x43 answer came next"),
              std::string::npos)
        << adrs[1];
    // Told live, as the pseudo-terminal line's frames came, with the lateness.
    bool told = false;
    for (const Json::Value& e : of_kind(events, "unit"))
        if (e["data_id"].asInt() == 2 && e["late"].asBool()) {
            told = true;
            EXPECT_GE(e["lateness_ms"].asInt64(), 0) << e;
            EXPECT_NE(e["late_reason"].asString().find(" ms after its query"), std::string::npos)
                << e;
        }
    EXPECT_TRUE(told) << r.out;
    for (const Json::Value& a : adrs[1]["answers"]) {
        if (a["to"] == "0x43") {
            EXPECT_EQ(a["info"].asInt(), 10) << a;
        }
    }
}

// Both lines carry the same addresses and the same bytes, so only the line a frame came in on can
// tell data id 11 from 21.
TEST(SiteLines, twoLinesOfTwoUnitsEachRunInOneProcess)
{
    TempDir dir;
    tool::PtyPair a, b;
    dir.write("site.json", R"({"name": "north",
        "lines": [
          {"port": ")" + a.slave_path() +
                               R"(", "name": "A", "role": "listen",
           "units": [{"adr": 1, "data_id": 11}, {"adr": 2, "data_id": 12}]},
          {"port": ")" + b.slave_path() +
                               R"(", "name": "B", "role": "listen",
           "units": [{"adr": 1, "data_id": 21}, {"adr": 2, "data_id": 22}]}]})");
    std::atomic<bool> stop{false};
    // Both lines talk until the tool has its records (bounded: 20 s).
    std::thread talk([&] {
        const Bytes line = conversation({1, 2});
        for (int i = 0; i < 400 && !stop; ++i) {
            for (const tool::PtyPair* p : {&a, &b}) {
                // A write may fail, for instance once the tool has gone; an exception leaving the
                // thread's function would end the whole test program.
                try {
                    tool::write_all(p->master(), line.data(), line.size());
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto r = run_tool({"listen", "--site", dir.file("site.json"), "--rounds", "2", "--no-db"},
                            dir.path());
    // The flag ends the talk early, and the join comes before the first ASSERT: a return with the
    // thread still joinable would terminate the program.
    stop = true;
    talk.join();
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<int, int> per_unit;
    // Data id to the line's name and the unit's address, as written in the site file above.
    const std::map<int, std::pair<std::string, int>> unit = {
        {11, {"A", 1}}, {12, {"A", 2}}, {21, {"B", 1}}, {22, {"B", 2}}};
    for (const Json::Value& rec : of_kind(json_lines(r.out), "record")) {
        const int id = rec["data_id"].asInt();
        ASSERT_EQ(unit.count(id), 1u) << id;
        ++per_unit[id];
        EXPECT_EQ(rec["line"].asString(), unit.at(id).first);
        const int adr = unit.at(id).second;
        // The expected bytes carry the address in the high four bits and 3, 4 or 7 in the low
        // ones: data id 22 is address 2, so 35, 36 and 39. A value from the neighbouring unit
        // would show at once.
        EXPECT_EQ(rec["status"][0].asInt(), adr * 16 + 3) << "data id " << id;
        EXPECT_EQ(rec["alarms"][0].asInt(), adr * 16 + 4) << "data id " << id;
        EXPECT_EQ(rec["params"][0].asInt(), adr * 16 + 7) << "data id " << id;
    }
    EXPECT_EQ(per_unit, (std::map<int, int>{{11, 2}, {12, 2}, {21, 2}, {22, 2}}));
    const auto summary = of_kind(json_lines(r.out), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["lines"].size(), 2u);
}

TEST(SiteFile, mistakesAreBadInputNamingTheFileAndTheKey)
{
    // One faulty site file: a label for failure messages, the JSON text of its "lines" list, and
    // the key path that standard error must contain.
    struct Case {
        const char* what;
        const char* lines;
        const char* key;
    };
    // Each entry holds a single mistake, so the key reported can only be that one. The first
    // writes one address as 3 and as "0x03", which must compare equal as numbers.
    const Case cases[] = {
        {"duplicate address",
         R"([{"port": "/dev/ttyX0", "role": "listen", "units": [{"adr": 3}, {"adr": "0x03"}]}])",
         "lines[0].units[1].adr"},
        {"duplicate data id",
         R"([{"port": "/dev/ttyX0", "role": "listen", "units": [{"adr": 1, "data_id": 7}]},
             {"port": "/dev/ttyX1", "role": "listen", "units": [{"adr": 2, "data_id": 7}]}])",
         "lines[1].units[0].data_id"},
        {"two lines on one port",
         R"([{"port": "/dev/ttyX0", "role": "listen", "units": [{"adr": 1}]},
             {"port": "/dev/ttyX0", "role": "listen", "units": [{"adr": 2}]}])",
         "lines[1].port"},
        {"unknown role", R"([{"port": "/dev/ttyX0", "role": "tap", "units": [{"adr": 1}]}])",
         "lines[0].role"},
        {"missing port", R"([{"role": "listen", "units": [{"adr": 1}]}])", "lines[0].port"},
        {"address not a byte",
         R"([{"port": "/dev/ttyX0", "role": "listen", "units": [{"adr": 1.5}]}])",
         "lines[0].units[0].adr"},
        {"bad baud rate",
         R"([{"port": "/dev/ttyX0", "role": "listen", "baud_rate": "fast", "units": [{"adr": 1}]}])",
         "lines[0].baud_rate"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string file =
            dir.write("site.json", std::string(R"({"lines": )") + c.lines + "}");
        const auto r = run_tool({"listen", "--site", file, "--no-db"}, dir.path());
        // Bad input ends with status 2, unlike the status 1 of a line that fails while running.
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(file), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.key), std::string::npos) << c.what << ": " << r.err;
    }
}

// Loads the shipped example, so a change to that file or to the loader's defaults shows up here;
// the size checks guard the indexing that follows them.
TEST(SiteFile, theExampleSiteHasTwoLinesEachInItsRole)
{
    const tool::SiteSpec site =
        tool::SiteSpec::load(std::string(VELDRANO_SOURCE_DIR) + "/examples/sites/two-lines.json");
    EXPECT_EQ(site.name, "north-17");
    ASSERT_EQ(site.lines.size(), 2u);
    EXPECT_EQ(site.lines[0].name, "hall A");
    EXPECT_EQ(site.lines[0].role, tool::LineRole::kListen);
    EXPECT_EQ(site.lines[1].role, tool::LineRole::kPoll);
    EXPECT_EQ(site.lines[1].baud, 9600);
    EXPECT_EQ(site.lines[1].period_ms, 5000);
    ASSERT_EQ(site.lines[1].units.size(), 2u);
    EXPECT_EQ(site.lines[1].units[1].adr, 3);
    EXPECT_EQ(site.lines[1].units[1].data_id, 203);
    EXPECT_EQ(site.lines[0].units[0].settings["appSetting"]["b_mode"].asInt(), 1)
        << "the settings file, named from the site file's folder";
    EXPECT_EQ(site.lines[0].units[0].settings["protocol"]["adr"].asInt(), 1);
}

TEST(ListenLine, aHangUpIsAnErrorNamingThePortAfterTheSummary)
{
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);  // the tool must not hold the line open itself
    // The name has to be taken while the slave is open, and the string copies it out of the static
    // buffer of ttyname.
    const std::string port = ::ttyname(slave);
    ::close(slave);
    // The half second gives the tool time to open the port; closing the master is then seen on the
    // slave as a hang-up.
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::close(master);
    });
    TempDir dir;
    // No number of rounds is given, so the hang-up is what ends this run.
    const auto r = run_tool({"listen", "--port", port, "--no-db"}, dir.path(), {}, 20);
    unplug.join();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(port), std::string::npos) << r.err;
    EXPECT_EQ(of_kind(json_lines(r.out), "summary").size(), 1u) << r.out;
}

TEST(ListenLine, adrAnyFindsTheUnitsOnTheLineEachWithItsAddressAsDataId)
{
    TempDir dir;
    const std::string cap = dir.write("two.cap", [] {
        const Bytes b = conversation({4, 9});
        // Despite its name the buffer ends with three copies: the third supplies the 0x42 answers
        // that close the second cycle, which gives two records per unit.
        Bytes twice(b);
        twice.insert(twice.end(), b.begin(), b.end());
        twice.insert(twice.end(), b.begin(), b.end());
        return std::string(twice.begin(), twice.end());
    }());
    const auto r = run_tool({"replay", cap, "--adr", "any", "--no-db"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<int, int> per_unit;
    for (const Json::Value& rec : of_kind(json_lines(r.out), "record")) {
        ++per_unit[rec["data_id"].asInt()];
        // Data id and address are the same here, so unit 4 must show 67 and unit 9 must show 147.
        EXPECT_EQ(rec["status"][0].asInt(), rec["data_id"].asInt() * 16 + 3);
    }
    EXPECT_EQ(per_unit, (std::map<int, int>{{4, 2}, {9, 2}}));
}

TEST(ReplaySite, everyCaptureOfTheSiteGoesToItsOwnLineAndUnitsInOneRun)
{
    // The same capture on two lines, whose units share addresses 4 and 9:
    // each line's frame layer and devices are its own.
    TempDir dir;
    const Bytes b = conversation({4, 9});
    Bytes twice(b);
    twice.insert(twice.end(), b.begin(), b.end());
    dir.write("caps/a.cap", std::string(twice.begin(), twice.end()));
    dir.write("caps/b.cap", std::string(twice.begin(), twice.end()) + "~200460");
    const std::string site = dir.write("caps/site.json", R"({"lines": [
        {"port": "a.cap", "name": "A", "role": "listen",
         "units": [{"adr": 4, "data_id": 14}, {"adr": 9, "data_id": 19}]},
        {"port": "b.cap", "name": "B", "role": "listen",
         "units": [{"adr": 9, "data_id": 29, "settings": {"appSetting": {"b_mode": 2}}}]}]})");
    const auto r = run_tool({"replay", "--site", site, "--points", "all"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = json_lines(r.out);
    std::map<int, int> records, points;
    for (const Json::Value& rec : of_kind(events, "record")) {
        ++records[rec["data_id"].asInt()];
        EXPECT_EQ(rec["line"].asString(), rec["data_id"].asInt() < 20 ? "A" : "B");
        EXPECT_EQ(rec["status"][0].asInt(), (rec["data_id"].asInt() % 10) * 16 + 3);
    }
    for (const Json::Value& p : of_kind(events, "alarm_point")) ++points[p["data_id"].asInt()];
    EXPECT_EQ(records, (std::map<int, int>{{14, 1}, {19, 1}, {29, 1}}));
    EXPECT_EQ(points, (std::map<int, int>{{14, 27}, {19, 27}})) << "mode 2 has no alarm points";
    const auto summary = of_kind(events, "summary");
    ASSERT_EQ(summary.size(), 1u);
    ASSERT_EQ(summary[0]["lines"].size(), 2u);
    EXPECT_EQ(summary[0]["lines"][0]["bad_frames"].asInt(), 0);
    EXPECT_EQ(summary[0]["lines"][1]["bad_frames"].asInt(), 1) << "B ends inside a frame";

    // A capture is only listened to.
    const std::string polled = dir.write("caps/polled.json", R"({"lines": [
        {"port": "a.cap", "role": "listen", "units": [{"adr": 4}]},
        {"port": "b.cap", "role": "poll", "units": [{"adr": 9}]}]})");
    const auto p = run_tool({"replay", "--site", polled}, dir.path());
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find(polled + ": lines[1].role: a capture is listened to"), std::string::npos)
        << p.err;
    EXPECT_EQ(run_tool({"replay"}, dir.path()).status, 2);
}

// Drives a SiteSession inside the test process, feeding bytes straight to its line, and checks
// both the notice on standard error and the events written to a file.
TEST(ListenLine, aFoundUnitWhoseAddressIsADataIdInUseTakesTheNextFreeOne)
{
    // Listed: address 1 as data id 3, address 2 as data id 4. Found: address
    // 3, whose own data id is taken, and so is the next.
    tool::LineSpec line;
    line.name = "hall A";
    line.port = "memory";
    line.discover = true;
    for (const int adr : {1, 2}) {
        tool::UnitSpec u;
        u.adr = static_cast<std::uint8_t>(adr);
        // The shift by two makes the listed units occupy 3 and 4, exactly the first two numbers
        // tried for the unit found at address 3.
        u.data_id = adr + 2;
        u.settings["protocol"]["adr"] = adr;
        line.units.push_back(u);
    }
    tool::SiteSpec site;
    site.lines.push_back(line);
    tool::CommonOptions opt;
    opt.no_db = true;
    TempDir dir;
    const std::string events = dir.file("events.jsonl");
    const int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string err;
    {
        // The scope ends the session first and then the output it writes to, both before the
        // descriptor is closed and the file read back.
        tool::EventOutput out(fd);
        // The factory hands over a memory line whatever the port says, so no device is opened.
        tool::SiteSession session(site, opt, out, [](const tool::LineSpec&) {
            return std::make_unique<tool::MemoryLine>();
        });
        const Bytes talk = conversation({1, 2, 3});
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) session.first_line().receive(talk.data(), talk.size());
        session.first_line().end_of_input();
        // Taken before finish(), so the notice must have been written while the bytes were being
        // received.
        err = ::testing::internal::GetCapturedStderr();
        session.finish();
        out.flush();
    }
    ::close(fd);
    EXPECT_NE(err.find("veldrano-host: hall A: a unit at address 3, data id 3 is taken by hall A, "
                       "address 1: data id 5\n"),
              std::string::npos)
        << err;
    std::map<int, int> per_unit;
    for (const Json::Value& rec : of_kind(json_lines(tooltest::read_file(events)), "record")) {
        const int id = rec["data_id"].asInt();
        ++per_unit[id];
        // Turns the data id back into the address: 5 is the found unit at 3, while 3 and 4 are the
        // listed ones at 1 and 2.
        const int adr = id == 5 ? 3 : id - 2;
        EXPECT_EQ(rec["status"][0].asInt(), adr * 16 + 3) << "data id " << id;
    }
    EXPECT_EQ(per_unit, (std::map<int, int>{{3, 2}, {4, 2}, {5, 2}}));
}

}  // namespace
