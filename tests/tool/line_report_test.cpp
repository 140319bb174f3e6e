// SPDX-License-Identifier: MIT
// The line report of veldrano-host: small captures replayed, and the reason
// the summary and standard error give when no round completed.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/standin/frame.h"
#include "tests/support/param_names.h"
#include "tool_runner.h"
#include "tools/sim_unit.h"

namespace {

using tooltest::json_lines;
using tooltest::run_tool;

// Sizes the string with encoded_size first, since encode_frame writes straight into its storage.
// With info left empty it gives a bare command, and conversation() also uses that form for an
// answer that carries nothing but an RTN.
std::string frame(std::uint8_t adr, std::uint8_t cid2, const std::vector<std::uint8_t>& info = {})
{
    std::string out(yd::encoded_size(info.size()), '\0');
    yd::encode_frame(0x20, adr, 0x60, cid2, info.data(), info.size(),
                     reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

/** A master asking the queries in turn for cycles cycles, the simulated unit
 *  at unit_adr answering; refuse: a CID2 the unit answers with RTN 0x04. */
std::string conversation(const std::vector<std::uint8_t>& queries, int cycles,
                         std::uint8_t asked_adr = 1, std::uint8_t unit_adr = 1,
                         tool::AnalogLayout layout = tool::AnalogLayout::kListener,
                         std::uint8_t refuse = 0, tool::UnitScenario scenario = {})
{
    tool::SimUnit unit(std::move(scenario), layout, 0x20, unit_adr, 1);
    std::string line;
    for (int c = 0; c < cycles; ++c)
        for (const std::uint8_t q : queries) {
            const std::string request = frame(asked_adr, q);
            line += request;
            if (q == refuse) {
                line += frame(unit_adr, 0x04);
                continue;
            }
            unit.feed(
                reinterpret_cast<const unsigned char*>(request.data()), request.size(),
                [&](const std::vector<unsigned char>& a) { line.append(a.begin(), a.end()); });
        }
    return line;
}

// The order matters: 0x42 comes first, so a round left open by one cycle is closed by the 0x42
// answer of the next. Three cycles therefore give two complete rounds.
const std::vector<std::uint8_t> kRound = {0x42, 0x43, 0x44, 0x47};

tool::UnitScenario with_df()
{
    tool::UnitScenario sc;
    sc.has_df = true;
    return sc;
}

/** The unit answers 0x47 in the first cycle of ten only. */
tool::UnitScenario params_one_cycle_in_ten()
{
    tool::UnitScenario sc;
    tool::Fault f;
    f.cycle = 1;
    f.until = 9;
    f.kind = "silent";
    f.query = 0x47;
    sc.faults.push_back(f);
    return sc;
}

/** Three cycles of the four queries at address 1, the 0x42 answer's INFO
 *  as given, the others as the simulated unit's. */
std::string with_analog(const std::vector<std::uint8_t>& analog)
{
    const tool::UnitScenario sc;
    std::string line;
    for (int c = 0; c < 3; ++c)
        line += frame(1, 0x42) + frame(1, 0, analog) + frame(1, 0x43) +
                frame(1, 0, tool::answer::status(sc.status)) + frame(1, 0x44) +
                frame(1, 0, tool::answer::alarms({})) + frame(1, 0x47) +
                frame(1, 0, tool::answer::params(sc.params));
    return line;
}

/** 18 values (value 0 of 0x2200, value 11 of 0x01F4) in a 37-byte 0x42
 *  answer: after the data flag df, or in the driver's layout with count. */
std::vector<std::uint8_t> analog_37(std::optional<std::uint8_t> df, std::uint8_t count = 6)
{
    const auto values = tool::answer::values_of([](int k) { return k == 0 ? 0x2200 : 500 + k; });
    return df ? tool::answer::analog(values, tool::AnalogLayout::kListener, df)
              : tool::answer::analog(values, tool::AnalogLayout::kPoller, std::nullopt, count);
}

struct ReportCase {
    const char* name;
    std::string capture;
    std::string settings;  // empty: none
    std::string reason;    // part of the reason; empty: rounds complete
    std::string note;      // part of a note on standard error; empty: none
    std::string absent;    // not on standard error; empty: no check
};

// GoogleTest finds this overload through the argument's namespace and prints the name in place of
// the raw bytes of the capture.
void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToolLineReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ToolLineReport, givesTheReasonInTheSummaryAndOnStandardError)
{
    const ReportCase& c = GetParam();
    tooltest::TempDir dir;
    std::vector<std::string> args = {"replay", dir.write("line.cap", c.capture), "--no-db"};
    if (!c.settings.empty()) {
        args.push_back("--settings");
        args.push_back(dir.write("s.json", c.settings));
    }
    const auto r = run_tool(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value summary = json_lines(r.out).back();
    ASSERT_EQ(summary["event"].asString(), "summary");
    if (c.reason.empty()) {
        EXPECT_GT(summary["rounds"].asInt(), 0);
        EXPECT_FALSE(summary.isMember("reason"));
        EXPECT_EQ(r.err.find("no complete round"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(summary["rounds"].asInt(), 0);
        EXPECT_NE(summary["reason"].asString().find(c.reason), std::string::npos)
            << summary["reason"];
        EXPECT_NE(r.err.find("no complete round: " + summary["reason"].asString()),
                  std::string::npos)
            << r.err;
        // One sentence.
        EXPECT_EQ(summary["reason"].asString().find('\n'), std::string::npos);
    }
    const Json::Value& adr = summary["lines"][0]["addresses"][0];
    if (c.note.empty()) {
        EXPECT_FALSE(adr.isMember("note")) << adr;
    } else {
        EXPECT_NE(adr["note"].asString().find(c.note), std::string::npos) << adr;
        EXPECT_NE(r.err.find("capture, address 1: " + adr["note"].asString()), std::string::npos)
            << r.err;
    }
    if (!c.absent.empty()) {
        EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, ToolLineReport,
    ::testing::Values(
        ReportCase{"roundsComplete", conversation(kRound, 3), "", "", "", ""},
        ReportCase{"noFrames", "\r\n  ", "", "no frames were heard on capture", "", ""},
        ReportCase{"everyFrameDamaged", "~2001604A0000FDAA\r~20016042\r", "",
                   "every frame on capture was damaged (2)", "", ""},
        ReportCase{"framesForOtherAddressesOnly", conversation(kRound, 2, 7, 7), "",
                   "frames came only for address 7, none for address 1", "", ""},
        ReportCase{"hasDfWhereTheUnitSendsNoDfByte", conversation(kRound, 2),
                   "{\"appSetting\": {\"has_df\": 1}}",
                   "the 0x42 answers carry 36 INFO bytes, one fewer than has_df 1", "", ""},
        ReportCase{"no0x43", conversation({0x42, 0x44, 0x47}, 3), "",
                   "no 0x43 command was heard for address 1", "", ""},
        ReportCase{"no0x47", conversation({0x42, 0x43, 0x44}, 3), "",
                   "no 0x47 command was heard for address 1", "", ""},
        ReportCase{"rtnNotZero", conversation(kRound, 3, 1, 1, tool::AnalogLayout::kListener, 0x44),
                   "", "the unit refused 0x44 with RTN 0x04 (CID2 invalid)", "", ""},
        // Read as a DF byte and 18 values, the driver's layout would put
        // twelve values off: its count byte says which it is.
        ReportCase{"driversLayoutToAListener",
                   conversation(kRound, 3, 1, 1, tool::AnalogLayout::kPoller), "", "",
                   "carry 37 INFO bytes, one more than the listener reads with has_df 0, and "
                   "look like the polling driver's layout (twelve values, a count byte, six "
                   "values): values 12..17 are read a byte off; has_df 1 would put values 0..11 "
                   "off instead; the polling driver reads that layout",
                   "has_df to 1"},
        ReportCase{"driversLayoutToAListenerWithHasDf",
                   conversation(kRound, 3, 1, 1, tool::AnalogLayout::kPoller),
                   "{\"appSetting\": {\"has_df\": 1}}", "",
                   "carry 37 INFO bytes, as the listener reads with has_df 1, and look like the "
                   "polling driver's layout (twelve values, a count byte, six values): values "
                   "0..11 are read a byte off; has_df 0 reads only values 12..17 off",
                   "has_df to"},
        ReportCase{"dataFlagByteToAListener",
                   conversation(kRound, 3, 1, 1, tool::AnalogLayout::kListener, 0, with_df()), "",
                   "",
                   "carry 37 INFO bytes, one more than the listener reads with has_df 0, and "
                   "look like a DF byte before 18 values: all 18 values are read a byte off; set "
                   "appSetting.has_df to 1",
                   "polling driver"},
        ReportCase{"dataFlagWithBothBitsSet", with_analog(analog_37(0x11)), "", "",
                   "look like a DF byte before 18 values: all 18 values are read a byte off; set "
                   "appSetting.has_df to 1",
                   "polling driver"},
        ReportCase{"neitherDataFlagNorCountByte", with_analog(analog_37(std::nullopt, 7)), "", "",
                   "carry 37 INFO bytes, one more than the listener reads with has_df 0, and fit "
                   "neither a DF byte before the values nor the polling driver's count byte",
                   "has_df to"},
        // Ten rounds opened, the first complete.
        ReportCase{"params0x47AnsweredOneCycleInTen",
                   conversation(kRound, 10, 1, 1, tool::AnalogLayout::kListener, 0,
                                params_one_cycle_in_ten()),
                   "", "", "9 of 10 rounds lacked the 0x47 answer (1 answer to 10 commands)", ""}),
    ByName());

TEST(ToolLineReport, countsCommandsAnswersAndDamagedFramesPerAddress)
{
    tooltest::TempDir dir;
    // Three rounds, then a frame whose CHKSUM is off and one cut short by an SOI.
    std::string cap = conversation(kRound, 3);
    std::string bad = frame(1, 0x42);
    // The last character is the EOI, so size - 2 is the last digit of the CHKSUM. Another digit in
    // its place keeps the frame readable as hex, which is why not_hex stays 0.
    bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
    // The next SOI arrives while ~2001 is still open, which counts as no_eoi. The whole 0x43
    // command after it is still taken, the fourth of its kind.
    cap += bad + "~2001" + frame(1, 0x43);
    const auto r = run_tool({"replay", dir.write("line.cap", cap), "--no-db"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value line = json_lines(r.out).back()["lines"][0];
    EXPECT_EQ(line["damaged"]["bad_chksum"].asInt(), 1);
    EXPECT_EQ(line["damaged"]["no_eoi"].asInt(), 1);
    EXPECT_EQ(line["damaged"]["not_hex"].asInt(), 0);
    const Json::Value adr = line["addresses"][0];
    EXPECT_EQ(adr["adr"].asInt(), 1);
    EXPECT_EQ(adr["commands"]["0x42"].asInt(), 3);
    EXPECT_EQ(adr["commands"]["0x43"].asInt(), 4);
    EXPECT_EQ(adr["commands"]["0x47"].asInt(), 3);
    EXPECT_EQ(adr["rounds_opened"].asInt(), 4);
    // The first 0x42 answer closes no round: none was open.
    EXPECT_EQ(adr["rounds"].asInt(), 2);
    // The fourth 0x43 got no answer, so there is one entry for each of the four CID2s in kRound.
    ASSERT_EQ(adr["answers"].size(), 4u);
    const Json::Value& a = adr["answers"][0];
    EXPECT_EQ(a["to"].asString(), "0x42");
    EXPECT_EQ(a["info"].asInt(), 36);
    EXPECT_EQ(a["rtn"].asInt(), 0);
    EXPECT_EQ(a["count"].asInt(), 3);
}

}  // namespace
