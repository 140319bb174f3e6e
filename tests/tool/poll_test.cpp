// SPDX-License-Identifier: MIT
// veldrano-host poll as master of a pseudo-terminal line, the simulated unit
// answering on the other end.
#include <termios.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "tools/sim_unit.h"
#include "tools/site.h"
#include "tools/transports/pty_pair.h"

namespace {

using tooltest::json_lines;
using tooltest::of_kind;
using tooltest::run_tool;

/** The simulated unit on a pseudo-terminal, served from a thread. */
class UnitOnLine {
public:
    // The defaults give a unit whose 0x42 answer has the layout the poll driver reads. The thread
    // starts as the last step of construction and serves the unit until halt().
    explicit UnitOnLine(tool::AnalogLayout layout = tool::AnalogLayout::kPoller,
                        tool::UnitScenario scenario = {})
        : units{tool::SimUnit(std::move(scenario), layout, 0x20, 0x01, 3)},
          unit(units.front()),
          thread([this] { tool::serve_units(line.master(), units, stop); })
    {
    }
    // Joins before the members go, since destroying a std::thread that is still joinable ends the
    // process.
    ~UnitOnLine() { halt(); }
    const std::string& port() const { return line.slave_path(); }
    /** Stops serving; the unit's state may be read afterwards. */
    void halt()
    {
        // The flag lets serve_units return and the join waits for that, which also makes the
        // thread's last writes to the unit visible here. A second call, such as the destructor's
        // after a test's own, finds nothing to join.
        stop = true;
        if (thread.joinable()) thread.join();
    }

    tool::PtyPair line;
    // A vector because serve_units takes one. It must not grow: unit refers to its first element.
    std::vector<tool::SimUnit> units;
    tool::SimUnit& unit;
    std::atomic<bool> stop{false};
    // Declared last so that it starts after line, units and stop exist; members are initialised in
    // the order of declaration, and the thread uses these three at once.
    std::thread thread;
};

TEST(ToolPoll, readsRoundsAndCarriesOutEachControlRequestReadBack)
{
    tooltest::TempDir dir;
    UnitOnLine site;
    const auto r = run_tool(
        {"poll", "--port", site.port(), "--rounds", "2", "--period", "50", "--set-time",
         "2026-01-02T03:04:05", "--set-param", "245", "--power", "on", "--db", dir.file("h.db")},
        dir.path());
    // The unit must be halted before its last_time, last_parameter and last_control are read
    // below, as the serving thread writes them.
    site.halt();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto events = json_lines(r.out);

    const auto controls = of_kind(events, "control");
    ASSERT_EQ(controls.size(), 6u) << r.out;
    // Two events for each of the three requests: the code ending in 0 is the request, the one
    // ending in 1 its read-back.
    const int codes[] = {300, 301, 310, 311, 320, 321};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(controls[i]["code"].asInt(), codes[i]);
        EXPECT_EQ(controls[i]["result"].asInt(), 0);
    }
    EXPECT_EQ(controls[0]["out"].asInt(), 1);  // the clock request answers at once
    // The driver does not wait for the clock command's answer: its read-back stays -1.
    EXPECT_EQ(controls[1]["out"].asInt(), -1);
    EXPECT_TRUE(controls[2]["out"].isNull());
    EXPECT_EQ(controls[3]["out"].asInt(), 1);
    EXPECT_TRUE(controls[4]["out"].isNull());
    EXPECT_EQ(controls[5]["out"].asInt(), 1);

    // The year goes out high byte first: 0x07EA is 2026.
    const std::vector<unsigned char> when = {0x07, 0xEA, 1, 2, 3, 4, 5};
    EXPECT_EQ(site.unit.last_time, when);
    // The last two bytes are the value, high byte first: 0x00F5 is 245.
    const std::vector<unsigned char> param = {0x86, 0x00, 0xF5};
    EXPECT_EQ(site.unit.last_parameter, param);
    EXPECT_EQ(site.unit.last_control, 0x10);

    const auto records = of_kind(events, "record");
    ASSERT_EQ(records.size(), 2u);
    // A default scenario like the one the unit was built with, so its fields are the values to
    // expect.
    const tool::UnitScenario sc;
    for (const auto& rec : records) {
        // Values 12..17 stand behind the count byte in the driver's layout.
        for (Json::ArrayIndex k = 0; k < 18; ++k) {
            // The simulated analog values may move from round to round, so they are compared
            // within the scenario's drift; the parameter and status below must match exactly.
            EXPECT_LE(std::abs(rec["analog"][k].asInt() - sc.analog[k]), sc.drift)
                << "analog " << k;
        }
        EXPECT_EQ(rec["params"][0].asInt(), sc.params[0]);
        EXPECT_EQ(rec["status"][0].asInt(), sc.status[0]);
    }
    EXPECT_EQ(events.back()["event"].asString(), "summary");
    EXPECT_EQ(events.back()["rounds"].asInt(), 2);
    EXPECT_NE(r.err.find("P:"), std::string::npos);
}

TEST(ToolPoll, failsWhenNoRoundCompletesWithinItsTimeout)
{
    tooltest::TempDir dir;
    // Nothing serves the master end, so commands go out and no answer comes back.
    tool::PtyPair silent_line;
    const auto r =
        run_tool({"poll", "--port", silent_line.slave_path(), "--rounds", "1", "--timeout", "1",
                  "--period", "100", "--answer-timeout", "100", "--no-db"},
                 dir.path());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no complete round in 1 s"), std::string::npos) << r.err;
    // The summary is still written when the run fails.
    EXPECT_EQ(json_lines(r.out).back()["rounds"].asInt(), 0);
}

TEST(ToolPoll, aTimeOutShorterThanTheAnswerOnTheWireIsTheReasonGiven)
{
    // At 1200 baud the 0x42 answer takes 783 ms on the wire.
    tooltest::TempDir dir;
    tool::PtyPair silent_line;
    const auto r =
        run_tool({"poll", "--port", silent_line.slave_path(), "--baud", "1200", "--rounds", "1",
                  "--timeout", "1", "--period", "100", "--answer-timeout", "500", "--no-db"},
                 dir.path());
    ASSERT_FALSE(r.timed_out);
    const auto events = json_lines(r.out);
    ASSERT_FALSE(events.empty());
    const std::string reason = events.back()["reason"].asString();
    // Finding the text at position 0 means the reason starts with it; what follows the bracket is
    // left open.
    EXPECT_EQ(reason.rfind("the 0x42 answer takes 783 ms on the wire at 1200 baud, longer than the "
                           "500 ms answer time-out (",
                           0),
              0u)
        << reason;
}

TEST(SiteLine, theAnswerTimeOutIsTheOneGivenOrTheLongestAnswerOnTheWireAndAMargin)
{
    // A given value of 0 means none was given. The expected times fit the wire time plus 300 ms,
    // but at least 500: at 1200 baud 783 + 300 = 1083, at 2400 about 392 + 300 = 692, at 4800
    // about 196 + 300 = 496, so 500. A given 200 is used as it is, although the answer takes
    // longer.
    const struct {
        int baud, given, ms;
    } cases[] = {{9600, 0, 500},  {4800, 0, 500},   {2400, 0, 692},
                 {1200, 0, 1083}, {1200, 200, 200}, {115200, 0, 500}};
    for (const auto& c : cases) {
        tool::LineSpec l;
        l.baud = c.baud;
        l.answer_timeout_ms = c.given;
        EXPECT_EQ(l.answer_timeout().count(), c.ms) << c.baud << " baud, given " << c.given;
    }
}

TEST(ToolPoll, aRefusedOrUnansweredControlRequestFailsTheRunWithItsRtn)
{
    struct Case {
        const char* name;
        bool silent;  // no answer at all, else RTN 0x06
        std::string message;
    };
    for (const Case& c :
         {Case{"refused", false,
               "data id 1: the unit refused the set parameter request: RTN "
               "0x06 (invalid data)"},
          Case{"unanswered", true, "data id 1: no answer to the set parameter request"}}) {
        SCOPED_TRACE(c.name);
        tooltest::TempDir dir;
        tool::UnitScenario sc;
        // The fault is set for the first four cycles, so the request goes unanswered in whichever
        // of them it arrives.
        if (c.silent)
            for (int cycle = 0; cycle < 4; ++cycle) sc.faults.push_back({cycle, "silent", 0x49});
        else
            sc.refuse[0x49] = 0x06;
        UnitOnLine site(tool::AnalogLayout::kPoller, sc);
        const auto r = run_tool({"poll", "--port", site.port(), "--set-param", "999", "--period",
                                 "50", "--answer-timeout", "100", "--no-db"},
                                dir.path());
        site.halt();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        const auto controls = of_kind(json_lines(r.out), "control");
        // The request and its read-back are both reported even though the request failed.
        ASSERT_EQ(controls.size(), 2u) << r.out;
        EXPECT_EQ(controls[0]["code"].asInt(), 310);
        EXPECT_EQ(controls[1]["code"].asInt(), 311);
        // Silence and refusal must stay distinguishable: rtn is null when nothing came back and
        // the unit's own code when it answered.
        if (c.silent) {
            EXPECT_TRUE(controls[1]["rtn"].isNull());
        } else {
            EXPECT_EQ(controls[1]["rtn"].asInt(), 6);
            EXPECT_EQ(controls[1]["rtn_text"].asString(), "invalid data");
        }
        // The request did reach the unit.
        const std::vector<unsigned char> param = {0x86, 0x03, 0xE7};
        EXPECT_EQ(site.unit.last_parameter, param);
        // No reason for rounds that were not asked for.
        EXPECT_EQ(r.err.find("no complete round"), std::string::npos) << r.err;
    }
    // An accepted request carries RTN 0.
    tooltest::TempDir dir;
    UnitOnLine site;
    const auto r =
        run_tool({"poll", "--port", site.port(), "--set-param", "5", "--period", "50", "--no-db"},
                 dir.path());
    site.halt();
    EXPECT_EQ(r.status, 0) << r.err;
    const auto controls = of_kind(json_lines(r.out), "control");
    ASSERT_EQ(controls.size(), 2u) << r.out;
    EXPECT_EQ(controls[1]["rtn"].asInt(), 0);
    EXPECT_EQ(controls[1]["rtn_text"].asString(), "normal");
}

TEST(ToolPoll, aUnitAnsweringInAnotherLayoutIsToldWhichLayoutItFits)
{
    struct Case {
        const char* name;
        tool::AnalogLayout layout;
        bool unit_df;        // the unit sends a DF byte (0) before the values
        const char* has_df;  // the settings' has_df
        bool rounds;         // rounds complete, with values read off
        std::string said;    // the reason, or the note where rounds complete
        std::string not_said;
    };
    const Case cases[] = {
        {"listenersLayout", tool::AnalogLayout::kListener, false, "0", false,
         "the 0x42 answers carry 36 INFO bytes, one fewer than the driver's layout (37: twelve "
         "values, a count byte, six values): the unit answers in the listener's layout; listen "
         "to its line instead",
         "has_df to"},
        // 37 bytes, one fewer than has_df 1 reads: the driver's layout with
        // no DF byte, or a DF byte and the listener's layout.
        {"driversLayoutWithHasDf", tool::AnalogLayout::kPoller, false, "1", false,
         "the 0x42 answers carry 37 INFO bytes, one fewer than has_df 1 in the settings reads "
         "(a DF byte before the values): set appSetting.has_df to 0",
         "listen to"},
        {"dataFlagAndListenersLayoutWithHasDf", tool::AnalogLayout::kListener, true, "1", false,
         "the 0x42 answers carry 37 INFO bytes, fewer than the 38 the driver reads with has_df "
         "1, and look like a DF byte before 18 values: the unit answers in the listener's "
         "layout; listen to its line instead (with has_df 1)",
         "has_df to 0"},
        {"dataFlagAndListenersLayout", tool::AnalogLayout::kListener, true, "0", true,
         "the 0x42 answers of address 1 carry 37 INFO bytes, as the driver reads with has_df 0, "
         "and look like a DF byte before 18 values: values 0..11 are read a byte off; the unit "
         "answers in the listener's layout; listen to its line instead (with has_df 1)",
         "has_df to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tooltest::TempDir dir;
        tool::UnitScenario scenario;
        scenario.has_df = c.unit_df;
        UnitOnLine site(c.layout, scenario);
        const auto r = run_tool(
            {"poll", "--port", site.port(), "--rounds", "1", "--timeout", "1", "--period", "50",
             "--answer-timeout", "100", "--no-db", "--settings",
             dir.write("s.json", std::string("{\"appSetting\": {\"has_df\": ") + c.has_df + "}}")},
            dir.path());
        site.halt();
        ASSERT_FALSE(r.timed_out);
        const Json::Value summary = json_lines(r.out).back();
        if (c.rounds) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(summary["lines"][0]["addresses"][0]["note"].asString().find(c.said),
                      std::string::npos)
                << summary;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("no complete round in 1 s"), std::string::npos) << r.err;
            EXPECT_NE(summary["reason"].asString().find(c.said), std::string::npos) << summary;
        }
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.not_said), std::string::npos) << r.err;
    }
}

TEST(ToolPoll, reportsAPortThatCannotBeOpenedAsBadInput)
{
    tooltest::TempDir dir;
    const auto r = run_tool({"poll", "--port", dir.file("ttyNone"), "--no-db"}, dir.path());
    // A port that cannot be opened gives 2, unlike the 1 of a line that opens but stays silent.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ttyNone"), std::string::npos) << r.err;
}

TEST(ToolListen, takesTheRoundsOfAConversationOnASerialPort)
{
    tooltest::TempDir dir;
    // The bundled capture, waiting on the line for the listener to open it.
    tool::PtyPair line;
    const std::string capture =
        tooltest::read_file(std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.cap");
    // Written before the tool runs: the pseudo-terminal keeps the bytes until the slave end is
    // read.
    tool::write_all(line.master(), reinterpret_cast<const unsigned char*>(capture.data()),
                    capture.size());
    const auto r = run_tool({"listen", "--port", line.slave_path(), "--rounds", "4", "--no-db"},
                            dir.path(), {}, 20);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto events = json_lines(r.out);
    EXPECT_EQ(of_kind(events, "record").size(), 4u);
    // The capture holds one damaged frame and one for another address; both are counted, and
    // neither keeps the four rounds from completing.
    EXPECT_EQ(events.back()["bad_frames"].asInt(), 1);
    EXPECT_EQ(events.back()["other_adr_frames"].asInt(), 1);
}

TEST(ToolListen, opensThePortAtTheBaudOfTheCommandLineOverTheSettings)
{
    struct Case {
        const char* settings;
        std::vector<std::string> baud;  // the option, if any
        speed_t speed;
    };
    // The option wins over the settings, and the settings over the default of 9600. The settings
    // may give the rate as a number or as a string.
    const Case cases[] = {
        {"{}", {}, B9600},
        {R"({"protocol": {"baud_rate": 4800}})", {}, B4800},
        {R"({"protocol": {"baud_rate": "38400"}})", {}, B38400},
        {R"({"protocol": {"baud_rate": 4800}})", {"--baud", "19200"}, B19200},
        {"{}", {"--baud", "115200"}, B115200},
    };
    const std::string capture =
        tooltest::read_file(std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.cap");
    for (const Case& c : cases) {
        tooltest::TempDir dir;
        dir.write("s.json", c.settings);
        // A new line for each case, as the speed stays on a pseudo-terminal and would otherwise
        // carry over from the case before.
        tool::PtyPair line;
        tool::write_all(line.master(), reinterpret_cast<const unsigned char*>(capture.data()),
                        capture.size());
        std::vector<std::string> args = {
            "listen", "--port",  line.slave_path(), "--rounds",
            "1",      "--no-db", "--settings",      dir.file("s.json")};
        args.insert(args.end(), c.baud.begin(), c.baud.end());
        const auto r = run_tool(args, dir.path(), {}, 20);
        ASSERT_EQ(r.status, 0) << c.settings << r.err;
        // The master reads the slave's settings, which outlive the tool's port.
        termios tio{};
        ASSERT_EQ(::tcgetattr(line.master(), &tio), 0);
        EXPECT_EQ(::cfgetispeed(&tio), c.speed) << c.settings;
    }
}

}  // namespace
