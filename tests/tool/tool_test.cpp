// SPDX-License-Identifier: MIT
// The built veldrano-host, run as a user runs it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "host/standin/history_store.h"
#include "host/standin/serial_port.h"
#include "tests/support/param_names.h"
#include "tool_runner.h"
#include "tools/transports/pty_pair.h"

namespace {

using tooltest::json_lines;
using tooltest::of_kind;
using tooltest::run_tool;
using tooltest::TempDir;

// Tests below hold numbers taken from this recording: 43 frames, of which 1 is damaged and 1 is
// for another address, and 4 records. A change to the capture means changing those numbers and the
// expected events with it.
const std::string kCapture = std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.cap";
// One JSON event per line, in the order the tool prints them; the replay test compares line i with
// event i, so the order in this file matters as much as the content.
const std::string kExpected =
    std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.expected.jsonl";

// The parts of an event that depend on the time of the run.
Json::Value without_time(Json::Value e)
{
    // The text is blanked and the member kept, so an event that lost its stamp or time still
    // differs from one that has it.
    if (e.isMember("stamp")) e["stamp"] = "";
    if (e.isMember("time")) e["time"] = "";
    if (e.isMember("hex")) {
        // The clock is the tail of the record: 14 hex digits are 7 bytes, the length of a stamp. A
        // record of 260 digits keeps its first 246. Shorter text is left whole, because size() -
        // 14 is unsigned and would wrap to a huge length.
        std::string hex = e["hex"].asString();
        if (hex.size() >= 14) hex.resize(hex.size() - 14);
        e["hex"] = hex;
    }
    return e;
}

// Counts the rows straight from the database, so the tool's own summary can be checked against it.
// A result of 0 means either no file or a history without rows; tests that need to tell these
// apart look for the file themselves.
std::size_t history_rows(const std::string& db)
{
    // HistoryStore makes a database at a path that has none, as the keep-days test relies on, so a
    // missing file is answered before the store is opened.
    if (!std::filesystem::exists(db)) return 0;
    return HistoryStore(db).count();
}

TEST(ToolSimulate, showsRecordsAndAlarmChangesOfASimulatedSite)
{
    // The run has no --db or --no-db, so it writes its default history into its working folder;
    // the temporary folder takes that file away again.
    TempDir dir;
    const auto r = run_tool({"simulate", "--rounds", "3"}, dir.path());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto events = json_lines(r.out);
    const auto records = of_kind(events, "record");
    // An ASSERT, since the record checks below would pass without looking at anything if the list
    // were empty.
    ASSERT_EQ(records.size(), 3u) << r.out;
    for (const auto& rec : records) {
        EXPECT_EQ(rec["data_type"].asInt(), 5145);
        EXPECT_EQ(rec["data_id"].asInt(), 1);
        // Two hex digits to a byte, so 260 digits are a record of 130 bytes.
        EXPECT_EQ(rec["hex"].asString().size(), 260u);
        EXPECT_EQ(rec["analog"].size(), 18u);
        EXPECT_EQ(rec["status"].size(), 9u);
        EXPECT_EQ(rec["alarms"].size(), 35u);
        EXPECT_EQ(rec["params"].size(), 33u);
        EXPECT_EQ(rec["stamp"].asString().size(), 14u);
        // The unit's clock, decoded: 07ea0c12… is 2026-12-18T….
        const std::string stamp = rec["stamp"].asString();
        const std::string time = rec["time"].asString();
        // The text has the form YYYY-MM-DDTHH:MM:SS, 19 characters. The test stops here on another
        // length because substr(17, 2) throws on text shorter than 17.
        ASSERT_EQ(time.size(), 19u) << time;
        // The stamp is hexadecimal and the time decimal: 07ea is 7 * 256 + 234 = 2026. The year
        // takes two bytes and the other five fields one each, which puts the seconds in the last
        // byte, at digit 12; 1e there must show as 30.
        EXPECT_EQ(std::stoi(time.substr(0, 4)), std::stoi(stamp.substr(0, 4), nullptr, 16));
        EXPECT_EQ(std::stoi(time.substr(17, 2)), std::stoi(stamp.substr(12, 2), nullptr, 16));
    }
    const auto points = of_kind(events, "alarm_point");
    bool raised = false;
    for (const auto& p : points) {
        EXPECT_TRUE(p["change"].asString() == "raise" || p["change"].asString() == "clear");
        // Which points change is left open; the run only has to raise at least one of them within
        // its three rounds.
        raised = raised || p["change"].asString() == "raise";
    }
    EXPECT_TRUE(raised) << r.out;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"].asString(), "summary");
    EXPECT_EQ(events.back()["rounds"].asInt(), 3);
    EXPECT_EQ(events.back()["bad_frames"].asInt(), 0);
    // The plug-in's console lines stay off the JSON.
    EXPECT_NE(r.err.find("rvSize is"), std::string::npos);
    // json_lines puts not_json in place of a line it cannot parse, so this is where stray text on
    // standard output shows up, with the line itself in the failure message.
    for (const auto& e : events) EXPECT_FALSE(e.isMember("not_json")) << e["not_json"];
}

TEST(ToolSimulate, withTheDriverAsMasterTheUnitAnswersInTheDriversLayout)
{
    TempDir dir;
    // --no-db keeps the run from writing a history, which this test does not look at.
    const auto r = run_tool({"simulate", "--driver", "--rounds", "2", "--no-db"}, dir.path());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto records = of_kind(json_lines(r.out), "record");
    ASSERT_EQ(records.size(), 2u);
    // The count byte (6) between values 11 and 12 is the driver's console line.
    EXPECT_NE(r.err.find("P:\x06"), std::string::npos) << r.err;
    // Index 17 is the last of the 18 values and lies behind the count byte, so it would come out
    // shifted if the two sides disagreed on the layout. The check lets 3 to 21 pass, leaving room
    // for the simulated value to move.
    for (const auto& rec : records) EXPECT_LT(std::abs(rec["analog"][17].asInt() - 12), 10);
}

TEST(ToolSimulate, writesACaptureThatReplaysToTheSameRecords)
{
    TempDir dir;
    // The capture name is relative, so this run and the replay must have the same working folder
    // to mean the same file.
    const auto sim =
        run_tool({"simulate", "--rounds", "2", "--no-db", "--capture", "line.cap"}, dir.path());
    ASSERT_EQ(sim.status, 0) << sim.err;
    const auto rep = run_tool({"replay", "line.cap", "--no-db"}, dir.path());
    ASSERT_EQ(rep.status, 0) << rep.err;
    auto a = of_kind(json_lines(sim.out), "record");
    auto b = of_kind(json_lines(rep.out), "record");
    // Both sizes are asserted before the loop indexes the two lists by a fixed 2.
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The line member names the source and must differ between the two runs. It is checked on
        // its own and then removed, so that the rest of the record can be compared as a whole.
        EXPECT_EQ(a[i]["line"].asString(), "simulated line");
        EXPECT_EQ(b[i]["line"].asString(), "capture");
        a[i].removeMember("line");
        b[i].removeMember("line");
        // Analog values, status, alarms, params and all of the hex but its clock bytes must be the
        // same after the round trip through the file.
        EXPECT_EQ(without_time(a[i]), without_time(b[i]));
    }

    // A capture that cannot be written fails the run.
    if (std::filesystem::exists("/dev/full")) {
        // Linux fails each write to /dev/full with "no space left", so the file opens well and the
        // error comes only with the data. No working folder is given here, and --no-db keeps a
        // history out of the test's own.
        const auto full =
            run_tool({"simulate", "--rounds", "1", "--no-db", "--capture", "/dev/full"});
        // Status 1 is a run that failed on the way; input refused before the work starts gives 2,
        // as the bad-input cases show.
        EXPECT_EQ(full.status, 1);
        EXPECT_NE(full.err.find("/dev/full: cannot write the capture"), std::string::npos);
    }
}

TEST(ToolSimulate, keepDaysRemovesTheOldRowsOfEarlierRunsAndTheSummarySaysSo)
{
    TempDir dir;
    const std::string db = dir.file("h.db");
    {
        // The inner block ends the store's life before the tool opens the same database.
        HistoryStore earlier(db);
        const unsigned char rec[4] = {1, 2, 3, 4};
        // Rows dated 2020 are far past 30 days whatever the day of the run. Fifty rows of 4 bytes
        // are also far below 64 MiB, so it is the bound in days that removes them, not the one in
        // size.
        for (int i = 0; i < 50; ++i) earlier.append(1, 5145, "2020-01-01T00:00:00", rec, 4);
    }
    const auto r =
        run_tool({"simulate", "--rounds", "3", "--db", db, "--keep-days", "30", "--keep-mb", "64"},
                 dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value history = json_lines(r.out).back()["history"];
    // 50 old rows and 3 new ones, less the 50 removed, leave 3. The count from the file below must
    // agree with what the summary says.
    EXPECT_EQ(history["rows"].asInt(), 3) << r.out;
    EXPECT_EQ(history["pruned"].asInt(), 50);
    EXPECT_GT(history["bytes"].asInt(), 0);
    EXPECT_EQ(history_rows(db), 3u);

    // Without a bound nothing goes, and the summary still tells the history.
    const auto again = run_tool({"simulate", "--rounds", "1", "--db", db}, dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    // The 3 rows of the run before and 1 of this one. The earlier rows stay because pruning
    // happens only in a run that is given a bound.
    EXPECT_EQ(json_lines(again.out).back()["history"]["rows"].asInt(), 4);
    EXPECT_EQ(json_lines(again.out).back()["history"]["pruned"].asInt(), 0);
}

TEST(ToolSimulate, keepsOneHistoryRowPerRoundAndShowsThemDecoded)
{
    TempDir dir;
    const auto r = run_tool({"simulate", "--rounds", "3", "--seed", "5"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The default file name, looked up in the folder the tool was run in.
    const std::string db = dir.file("veldrano-history.db");
    EXPECT_EQ(history_rows(db), 3u);

    const auto records = of_kind(json_lines(r.out), "record");
    const auto h = run_tool({"history", "--db", db});
    ASSERT_EQ(h.status, 0) << h.err;
    const auto rows = of_kind(json_lines(h.out), "history");
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row i must match record i, so the history lists its rows in the order they were stored,
        // oldest first. Equal analog values show that the stored bytes are decoded as the live
        // ones were.
        EXPECT_EQ(rows[i]["hex"], records[i]["hex"]);
        EXPECT_EQ(rows[i]["analog"], records[i]["analog"]);
        EXPECT_EQ(rows[i]["data_type"].asInt(), 5145);
        EXPECT_EQ(rows[i]["data_id"].asInt(), 1);
    }

    const auto csv = run_tool({"history", "--db", db, "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::istringstream lines(csv.out);
    std::string header, first;
    std::getline(lines, header);
    std::getline(lines, first);
    // rfind with position 0 can only match at the very start, so this asks whether the header
    // begins with these columns.
    EXPECT_EQ(header.rfind("row,data_id,data_type,time,stamp,analog0,", 0), 0u) << header;
    // The hex is the last column: what follows the last comma of the first data line must be the
    // first record's bytes.
    EXPECT_EQ(first.substr(first.rfind(',') + 1), records[0]["hex"].asString());
    // Equal numbers of commas mean equal numbers of columns. The count knows nothing of quoting,
    // so a field holding a comma would fail it.
    EXPECT_EQ(std::count(first.begin(), first.end(), ','),
              std::count(header.begin(), header.end(), ','));
}

TEST(ToolReplay, bundledCaptureGivesItsExpectedEventsStampsAside)
{
    TempDir dir;
    const auto expected = json_lines(tooltest::read_file(kExpected));
    ASSERT_FALSE(expected.empty());
    // The same bytes are given once as a file and once on standard input, where the name - stands
    // for it. Both must give the same expected events, the name of the line included.
    for (const bool from_stdin : {false, true}) {
        const auto r = from_stdin ? run_tool({"replay", "-", "--no-db"}, dir.path(),
                                             tooltest::read_file(kCapture))
                                  : run_tool({"replay", kCapture, "--no-db"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto events = json_lines(r.out);
        // The sizes must match before the loop, which indexes expected by the positions of events.
        ASSERT_EQ(events.size(), expected.size()) << r.out;
        for (std::size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(without_time(events[i]), without_time(expected[i])) << "event " << i;
    }
}

TEST(ToolReplay, countsTheDamagedAndForeignFramesOfTheCaptureAndStillSucceeds)
{
    TempDir dir;
    const auto r = run_tool({"replay", kCapture, "--no-db", "--points", "all"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = json_lines(r.out);
    const auto& summary = events.back();
    EXPECT_EQ(summary["event"].asString(), "summary");
    EXPECT_EQ(summary["bad_frames"].asInt(), 1);
    // Without --adr the frame for another unit is counted and passed over. The run with --adr any
    // below takes it as its own, so the count there falls to 0.
    EXPECT_EQ(summary["other_adr_frames"].asInt(), 1);
    EXPECT_GT(summary["skipped_bytes"].asInt(), 0);
    const auto records = of_kind(events, "record");
    // Every round reports all 27 alarm points with --points all.
    EXPECT_EQ(of_kind(events, "alarm_point").size(), 27 * records.size());

    // A tap on a bus of several units takes the foreign frames too.
    const auto any = run_tool({"replay", kCapture, "--no-db", "--adr", "any"}, dir.path());
    ASSERT_EQ(any.status, 0) << any.err;
    EXPECT_EQ(json_lines(any.out).back()["other_adr_frames"].asInt(), 0);
}

TEST(ToolReplay, aCaptureEndingInsideAFrameEndsWithOneDamagedFrame)
{
    TempDir dir;
    // The input stops in the middle of a frame, with no end mark. The tool has to count the open
    // frame as damaged when the input ends, not drop it silently, and the run still counts as a
    // success.
    const auto r = run_tool({"replay", "-", "--no-db"}, dir.path(), "~2001604200");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto summary = json_lines(r.out).back();
    EXPECT_EQ(summary["bad_frames"].asInt(), 1);
    EXPECT_EQ(summary["rounds"].asInt(), 0);
}

// One input the tool must refuse. The test writes the files, fills in the placeholders, runs the
// command and looks for message anywhere in standard error, so a message needs enough text to tell
// its error from others.
struct BadInputCase {
    const char* name;
    std::vector<std::string> files;  // name, text, name, text…
    std::vector<std::string> args;   // @ stands for the temporary folder, HELD for a
                                     // serial port this test holds open
    std::string message;             // part of the message on stderr; HELD as in args,
                                     // HOLDER for this test's name and pid
};

// The search goes on behind the text just put in, so a replacement that itself contains what is
// not replaced again. what must not be empty: an empty text is found at every position and the
// loop would not end.
void replace_all(std::string& s, const std::string& what, const std::string& with)
{
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// GoogleTest finds this by the argument's namespace, so it must stay in the same one as
// BadInputCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadInputCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToolBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(ToolBadInput, isReportedWithExitStatus2AndLeavesNoHistoryRow)
{
    const BadInputCase& c = GetParam();
    TempDir dir;
    // files is read in pairs. A name such as cap/x makes cap a folder, because write creates the
    // parents; the cases that pass a directory as a file are built that way.
    for (std::size_t i = 0; i + 1 < c.files.size(); i += 2) dir.write(c.files[i], c.files[i + 1]);
    tool::PtyPair line;
    // Declared outside the loop so that the port, once opened for HELD, stays open while the tool
    // runs. In the other cases it is left unopened.
    SerialPort held;
    std::string message = c.message;
    std::vector<std::string> args;
    for (std::string a : c.args) {
        // Only the first @ of an argument is replaced: @/s.json becomes the temporary folder's
        // path followed by /s.json.
        if (a.find('@') != std::string::npos) a.replace(a.find('@'), 1, dir.path());
        if (a == "CAPTURE") a = kCapture;
        if (a == "HELD") {
            held.open(line.slave_path(), 9600);
            a = line.slave_path();
        }
        args.push_back(a);
    }
    std::string name;
    // Linux keeps the process's short name here, cut to 15 characters and ended by a newline that
    // getline drops. Reading it, not writing the program's name out, lets the message match
    // however the test binary is called.
    std::getline(std::ifstream("/proc/self/comm"), name);
    replace_all(message, "HELD", line.slave_path());
    replace_all(message, "HOLDER", name + " (pid " + std::to_string(::getpid()) + ")");
    // Every case gets a database. A replay writes no history unless told, so without this the row
    // check at the end would prove nothing for it; for the history command the option names the
    // file to read.
    args.push_back("--db");
    args.push_back(dir.file("h.db"));
    const auto r = run_tool(args, dir.path());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // The input must be refused before the first record is printed, not after part of the work.
    EXPECT_EQ(r.out.find("\"record\""), std::string::npos);
    EXPECT_EQ(history_rows(dir.file("h.db")), 0u);
}

const std::string kGoodAlarm = "[ALARM]\n601130101001=High return air temperature,2\n";

// Ports named @/tty do not exist, so those cases also show that options and settings are checked
// before the port is opened. The large settings are 16777216 letters and 9 characters around them,
// 16777225 bytes, just past 16 MiB. The case with 9600.5 passes a good --baud as well: a wrong
// setting is refused even where an option would replace it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolBadInput,
    ::testing::Values(
        BadInputCase{"missingCapture", {}, {"replay", "@/none.cap"}, "none.cap: cannot read"},
        BadInputCase{"missingSettings",
                     {},
                     {"replay", "CAPTURE", "--settings", "@/none.json"},
                     "none.json: cannot read the settings"},
        BadInputCase{"invalidJson",
                     {"s.json", "{\n  \"appSetting\": {\"b_mode\": 1,,}\n}\n"},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "s.json: not valid JSON: line 2, column"},
        BadInputCase{"settingsNestedPastTheReadersDepth",
                     {"s.json", "{\"a\": " + std::string(1500, '[') + std::string(1500, ']') + "}"},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "s.json: not valid JSON"},
        BadInputCase{"settingsNotAnObject",
                     {"s.json", "[1, 2]\n"},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "s.json: the settings must be a JSON object"},
        BadInputCase{"settingValueWithoutText",
                     {"s.json", "{\"appSetting\": {\"has_df\": [1]}}"},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "s.json: appSetting.has_df: [1]: not a number the device can read"},
        BadInputCase{"modeOfTheWrongTypeNamesItsKey",
                     {"s.json", "{\"appSetting\": {\"b_mode\": [1]}}"},
                     {"simulate", "--rounds", "1", "--settings", "@/s.json"},
                     "s.json: appSetting.b_mode: [1]: not a number"},
        BadInputCase{"thresholdSettingThatIsNoObject",
                     {"s.json", "{\"appSetting\": {\"b_mode\": 5}, \"thresholdSetting\": \"x\"}"},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "s.json: thresholdSetting: \"x\": not an object of entries"},
        BadInputCase{"thresholdValueOfTheWrongType",
                     {"s.json",
                      "{\"appSetting\": {\"b_mode\": 3}, \"thresholdSetting\": "
                      "{\"7\": {\"ID\": {\"a\": 1}}}}"},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "s.json: thresholdSetting.7.ID: {\"a\":1}: not a number or text"},
        BadInputCase{"settingsLargerThan16MiB",
                     {"s.json", "{\"a\": \"" + std::string(16 << 20, 'x') + "\"}"},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "s.json: cannot read the settings: larger than 16 MiB"},
        BadInputCase{"addressThatIsAFraction",
                     {"s.json", "{\"protocol\": {\"adr\": 1.5}}"},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "s.json: protocol.adr: not a byte number"},
        BadInputCase{"addressThatIsABoolean",
                     {"s.json", "{\"protocol\": {\"adr\": true}}"},
                     {"simulate", "--rounds", "1", "--settings", "@/s.json"},
                     "s.json: protocol.adr: not a byte number"},
        BadInputCase{"addressThatIsAnArray",
                     {"s.json", "{\"protocol\": {\"adr\": [1]}}"},
                     {"poll", "--port", "@/tty", "--settings", "@/s.json"},
                     "s.json: protocol.adr: not a byte number"},
        BadInputCase{"negativeRounds",
                     {},
                     {"simulate", "--rounds", "-1"},
                     "veldrano-host: --rounds: not a number of records (0 or more): -1"},
        BadInputCase{"keepDaysOfNone",
                     {},
                     {"simulate", "--rounds", "1", "--keep-days", "0"},
                     "veldrano-host: --keep-days: not a number of days (1 to 36500): 0"},
        BadInputCase{"keepMbWithAUnit",
                     {},
                     {"replay", "CAPTURE", "--keep-mb", "2M"},
                     "veldrano-host: --keep-mb: not a number of MiB (1 to 1048576): 2M"},
        BadInputCase{"pollAnyAddress",
                     {},
                     {"poll", "--port", "@/tty", "--adr", "any"},
                     "--adr any: a master asks one address at a time"},
        BadInputCase{"iniSyntaxError",
                     {"ini/orvane_kel_veldrano.ini", "[AI]\nno equals sign here\n" + kGoodAlarm},
                     {"replay", "CAPTURE", "--workdir", "@"},
                     "orvane_kel_veldrano.ini, line 2"},
        BadInputCase{"iniWithoutAi",
                     {"ini/orvane_kel_veldrano.ini", kGoodAlarm},
                     {"replay", "CAPTURE", "--workdir", "@"},
                     "ini/orvane_kel_veldrano.ini: no [AI] section"},
        BadInputCase{"iniWithoutAiInSimulate",
                     {"ini/1.ini", kGoodAlarm},
                     {"simulate", "--rounds", "2", "--workdir", "@"},
                     "ini/1.ini: no [AI] section"},
        BadInputCase{"unknownOption", {}, {"replay", "CAPTURE", "--bogus"}, "--bogus"},
        BadInputCase{"badAddress", {}, {"replay", "CAPTURE", "--adr", "300"}, "300"},
        BadInputCase{"badAddressInSettings",
                     {"s.json", "{\"protocol\": {\"adr\": \"0x1G\"}}"},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "protocol.adr"},
        BadInputCase{"missingPlugin",
                     {},
                     {"replay", "CAPTURE", "--plugin", "@/none.so"},
                     "none.so: plug-in not found"},
        BadInputCase{"missingWorkdir",
                     {},
                     {"replay", "CAPTURE", "--workdir", "@/none"},
                     "cannot use as working folder"},
        BadInputCase{"invalidScenario",
                     {"sc.json", "{\"faults\": [{\"cycle\": 1, \"kind\": \"meteor\"}]}"},
                     {"simulate", "--rounds", "1", "--scenario", "@/sc.json"},
                     "unknown fault kind meteor"},
        BadInputCase{"impossibleClockTime",
                     {},
                     {"poll", "--port", "@/tty", "--set-time", "2026-02-30T00:00:00"},
                     "--set-time: no such date"},
        BadInputCase{"clockTimeWithoutItsZeros",
                     {},
                     {"poll", "--port", "@/tty", "--set-time", "2026-1-2T3:4:5"},
                     "--set-time: not now or YYYY-MM-DDTHH:MM:SS: 2026-1-2T3:4:5"},
        BadInputCase{"clockTimeNotUnderstood",
                     {},
                     {"poll", "--port", "@/tty", "--set-time", "tomorrow"},
                     "--set-time: not now or YYYY-MM-DDTHH:MM:SS"},
        BadInputCase{"captureIsADirectory",
                     {"cap/x", ""},
                     {"replay", "@/cap"},
                     "cap: cannot read the capture: is a directory"},
        BadInputCase{"settingsAreADirectory",
                     {"s.json/x", ""},
                     {"replay", "CAPTURE", "--settings", "@/s.json"},
                     "s.json: cannot read the settings: is a directory"},
        BadInputCase{"scenarioIsADirectory",
                     {"sc/x", ""},
                     {"simulate", "--rounds", "1", "--scenario", "@/sc"},
                     "sc: cannot read the scenario: is a directory"},
        BadInputCase{"missingHistory", {}, {"history"}, "h.db: cannot read the history"},
        BadInputCase{"plotIntoMissingFolder",
                     {},
                     {"history", "--plot", "@/none/h.png"},
                     "none/h.png: cannot write the picture: No such file or directory"},
        BadInputCase{"plotOfUnknownType",
                     {},
                     {"history", "--plot", "@/h.jpg"},
                     "h.jpg: unknown picture type"},
        BadInputCase{"badBaudOption",
                     {},
                     {"listen", "--port", "@/tty", "--baud", "9601"},
                     "--baud: not a baud rate: 9601; use one of 1200"},
        BadInputCase{"baudOptionNotANumber",
                     {},
                     {"poll", "--port", "@/tty", "--baud", "fast"},
                     "--baud: not a baud rate: fast"},
        BadInputCase{"badBaudInSettings",
                     {"s.json", "{\"protocol\": {\"baud_rate\": \"fast\"}}"},
                     {"listen", "--port", "@/tty", "--settings", "@/s.json"},
                     "s.json: protocol.baud_rate: not a baud rate: fast; use one of"},
        BadInputCase{"fractionalBaudInSettingsForPoll",
                     {"s.json", "{\"protocol\": {\"baud_rate\": 9600.5}}"},
                     {"poll", "--port", "@/tty", "--settings", "@/s.json", "--baud", "9600"},
                     "protocol.baud_rate: not a baud rate: 9600.5"},
        BadInputCase{"badBaudInSettingsForSimulate",
                     {"s.json", "{\"protocol\": {\"baud_rate\": [9600]}}"},
                     {"simulate", "--rounds", "1", "--settings", "@/s.json"},
                     "protocol.baud_rate: not a baud rate: [9600]"},
        BadInputCase{"listenOnAPortInUse",
                     {},
                     {"listen", "--port", "HELD", "--rounds", "1"},
                     "veldrano-host: HELD: in use by HOLDER\n"},
        BadInputCase{"pollOnAPortInUse",
                     {},
                     {"poll", "--port", "HELD", "--rounds", "1"},
                     "veldrano-host: HELD: in use by HOLDER\n"}),
    ByName());

TEST(ToolCommandLine, everySubcommandHasHelpOnStandardOutput)
{
    for (const char* sub : {"replay", "simulate", "listen", "poll", "history"}) {
        const auto r = run_tool({sub, "--help"});
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << sub;
    }
    // With no subcommand there is nothing to run, and that counts as bad input.
    EXPECT_EQ(run_tool({}).status, 2);
    // A bad option is one line.
    for (const auto& args : std::vector<std::vector<std::string>>{{"simulate", "--rounds", "-1"},
                                                                  {"replay", "x", "--bogus"},
                                                                  {"poll", "--power", "up"}}) {
        const auto r = run_tool(args);
        EXPECT_EQ(r.status, 2) << args.back();
        // Counting newlines checks that the message is not followed by the whole usage text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_NE(run_tool({"history", "--help"}).out.find("veldrano-history.db"), std::string::npos);
    const auto version = run_tool({"--version"});
    EXPECT_EQ(version.status, 0);
    // The pieces are joined by the compiler, so VELDRANO_VERSION must be a string literal. The
    // whole output is compared, so an extra line would fail here.
    EXPECT_EQ(version.out, "veldrano-host " VELDRANO_VERSION "\n");
}

TEST(ToolHistory, anEmptyOrForeignFileIsBadInputAndLeftByteForByteAsItWas)
{
    TempDir dir;
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("foreign.db").c_str(), &h), SQLITE_OK);
    // This makes a valid SQLite file that has no history table. Together the three files cover a
    // length of zero, text that is no database, and a database of something else.
    sqlite3_exec(h, "CREATE TABLE accounts(name TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    dir.write("empty.db", "");
    dir.write("text.db", "row,data_id\n1,7\n");
    for (const char* name : {"empty.db", "text.db", "foreign.db"}) {
        const std::string db = dir.file(name);
        // Content and time of change are taken before the run, since a rewrite with the same bytes
        // would show only in the time.
        const std::string bytes = tooltest::read_file(db);
        const auto mtime = std::filesystem::last_write_time(db);
        const auto r = run_tool({"history", "--db", db});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_NE(r.err.find(db + ": "), std::string::npos) << r.err;
        EXPECT_EQ(tooltest::read_file(db), bytes) << name;
        EXPECT_EQ(std::filesystem::last_write_time(db), mtime) << name;
        // SQLite keeps -wal and -shm files beside a database in write-ahead mode; finding neither
        // shows that the refused file left nothing new next to it.
        EXPECT_FALSE(std::filesystem::exists(db + "-wal")) << name;
        EXPECT_FALSE(std::filesystem::exists(db + "-shm")) << name;
    }
}

TEST(ToolHistory, isFoundWhereTheWritersPutItAndAReplayWritesNoneUnlessTold)
{
    TempDir dir;
    // The same folder is named in two ways in this test: by this path, and as site, relative to
    // the temporary folder.
    const std::string work = dir.file("site");
    std::filesystem::create_directories(work);
    // A later option wins, as a script passing its arguments on needs.
    const auto sim =
        run_tool({"simulate", "--rounds", "5", "--workdir", "site", "--rounds", "2"}, dir.path());
    ASSERT_EQ(sim.status, 0) << sim.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("site/veldrano-history.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("veldrano-history.db")));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"history", "--workdir", work}, {"history", "--workdir", "site"}, {"history"}}) {
        // Only the bare history command has one argument. It runs inside the work folder to find
        // the default file there, while the others reach it from outside through --workdir. Each
        // must list the 2 rows of the last --rounds.
        const auto h = run_tool(args, args.size() == 1 ? work : dir.path());
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_EQ(of_kind(json_lines(h.out), "history").size(), 2u) << args.back();
    }

    const auto rep = run_tool({"replay", kCapture}, dir.path());
    ASSERT_EQ(rep.status, 0) << rep.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("veldrano-history.db")));
    const auto told = run_tool({"replay", kCapture, "--db", "r.db"}, dir.path());
    ASSERT_EQ(told.status, 0) << told.err;
    // One row for each of the capture's 4 records, and only because --db was given.
    EXPECT_EQ(history_rows(dir.file("r.db")), 4u);
}

}  // namespace

namespace {

TEST(ToolHistory, aFailingHistoryIsReportedOnceWhileRecordsGoOnAndTheRunFails)
{
    TempDir dir;
    const std::string db = dir.file("h.db");
    // A good first run creates the history table, which the trigger below needs, and leaves the
    // one row that must still be there at the end.
    ASSERT_EQ(run_tool({"simulate", "--rounds", "1", "--db", db}, dir.path()).status, 0);
    // Every later insert fails, as on a full disk.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // The trigger is stored in the database file, so it also acts on the tool's own connection.
    // ABORT undoes the insert and hands the text over as the error message, which the tool is
    // expected to pass on.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TRIGGER full BEFORE INSERT ON history "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);

    const auto r = run_tool({"simulate", "--rounds", "3", "--db", db}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(of_kind(json_lines(r.out), "record").size(), 3u);
    std::size_t reports = 0;
    // Counts the places where history: occurs. Three inserts fail but one report is expected, so
    // that a long run does not repeat the same error every round.
    for (std::size_t at = r.err.find("history:"); at != std::string::npos;
         at = r.err.find("history:", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << r.err;
    EXPECT_NE(r.err.find("disk is full"), std::string::npos) << r.err;
    EXPECT_EQ(history_rows(db), 1u);
    const Json::Value summary = json_lines(r.out).back();
    // All 3 records of this run are counted as not stored, and rows is still the 1 of the run
    // before, in line with the direct count above.
    EXPECT_EQ(summary["history"]["not_stored"].asUInt(), 3u) << summary;
    EXPECT_EQ(summary["history"]["rows"].asUInt(), 1u) << summary;
}

}  // namespace

namespace {

TEST(ToolText, showsRecordBlocksAlarmLinesAndTheSummaryAndKeepsThePluginLogApart)
{
    TempDir dir;
    const auto r = run_tool(
        {"replay", kCapture, "--no-db", "--format", "text", "--plugin-log", dir.file("plugin.log")},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Parts that begin with a newline must stand at the start of a line, so the layout is checked
    // along with the words.
    for (const char* part :
         {"  data id 1 (capture)\n  analog   0:   244  1:   553", "\n  status  1 1 0 1 0 0 1 0 0\n",
          "\n  params  10 11 12", "\n  alarms  active:\n    ", "\n  raise  ", "\n  clear  ",
          "capture: 43 frames, 1 damaged (bad_chksum 1)", "\n4 records\n"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    // No brace anywhere means that no JSON event slipped into the text output.
    EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
    // The same run as JSON: today's events.
    const auto json = run_tool({"replay", kCapture, "--no-db"}, dir.path());
    // Comparing the number of events is enough here; their content is checked in the test of the
    // bundled capture.
    EXPECT_EQ(json_lines(json.out).size(), json_lines(tooltest::read_file(kExpected)).size());
    EXPECT_NE(json.err.find("rvSize is"), std::string::npos);
    // The plug-in's console lines went to their own file.
    EXPECT_EQ(r.err.find("rvSize is"), std::string::npos) << r.err;
    EXPECT_NE(tooltest::read_file(dir.file("plugin.log")).find("rvSize is"), std::string::npos);

    // The folder no does not exist, so the log cannot be created. That is treated as bad input,
    // with status 2.
    const auto bad =
        run_tool({"replay", kCapture, "--no-db", "--plugin-log", dir.file("no/x")}, dir.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("no/x: cannot write the plug-in's log"), std::string::npos) << bad.err;
}

}  // namespace

namespace {

TEST(ToolSettings, largerThan16MiBFromAPipeAreRefusedAfterTheLimit)
{
    TempDir dir;
    // 16777216 + 10 letters and 9 characters around them make 16777235 bytes. A pipe has no size
    // to ask for beforehand, so the limit has to be found while reading, unlike with the settings
    // file in the bad-input cases.
    const std::string big = "{\"a\": \"" + std::string((16 << 20) + 10, 'x') + "\"}";
    // The tool may stop reading before the input is all written. run_tool ignores SIGPIPE, so the
    // broken pipe then ends the write with an error and not the test process.
    const auto r =
        run_tool({"replay", kCapture, "--no-db", "--settings", "/dev/stdin"}, dir.path(), big);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("/dev/stdin: cannot read the settings: larger than 16 MiB"),
              std::string::npos)
        << r.err;
}

}  // namespace
