// SPDX-License-Identifier: MIT
// The line report of veldrano-host: small captures replayed, and the reason
// the summary and standard error give when no round completed.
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
                         std::uint8_t refuse = 0)
{
    tool::SimUnit unit(tool::UnitScenario(), layout, 0x20, unit_adr, 1);
    std::string line;
    for (int c = 0; c < cycles; ++c)
        for (const std::uint8_t q : queries) {
            const std::string request = frame(asked_adr, q);
            line += request;
            // A refused query is not fed to the unit, which would otherwise add its normal answer
            // too. The frame written instead has 0x04 in the place of the CID2, where an answer
            // carries its RTN. The default 0 matches none of the queries used here.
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

// The reason and the note are checked apart from each other: the last case completes its rounds
// and still expects a note.
struct ReportCase {
    const char* name;
    std::string capture;
    std::string settings;  // empty: none
    std::string reason;    // part of the reason; empty: rounds complete
    std::string note;      // part of a note on standard error; empty: none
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
    // A replay in which no round completes still exits with 0; the reason is in the output, not in
    // the status.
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
        // The whole sentence of the summary is looked for, so the two outputs cannot differ in
        // wording.
        EXPECT_NE(r.err.find("no complete round: " + summary["reason"].asString()),
                  std::string::npos)
            << r.err;
        // One sentence.
        EXPECT_EQ(summary["reason"].asString().find('\n'), std::string::npos);
    }
    if (c.note.empty())
        EXPECT_EQ(r.err.find("one more than"), std::string::npos) << r.err;
    else
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
}

// The kListener unit sends 36 INFO bytes to 0x42 and the kPoller unit 37. With has_df 1 the
// listener expects 37, so 36 is one short and no round completes; with has_df 0 it expects 36, and
// an answer of 37 is still read, with a note.
INSTANTIATE_TEST_SUITE_P(
    Captures, ToolLineReport,
    ::testing::Values(
        ReportCase{"roundsComplete", conversation(kRound, 3), "", "", ""},
        ReportCase{"noFrames", "\r\n  ", "", "no frames were heard on capture", ""},
        ReportCase{"everyFrameDamaged", "~2001604A0000FDAA\r~20016042\r", "",
                   "every frame on capture was damaged (2)", ""},
        ReportCase{"framesForOtherAddressesOnly", conversation(kRound, 2, 7, 7), "",
                   "frames came only for address 7, none for address 1", ""},
        ReportCase{"hasDfWhereTheUnitSendsNoDfByte", conversation(kRound, 2),
                   "{\"appSetting\": {\"has_df\": 1}}",
                   "the 0x42 answers carry 36 INFO bytes, one fewer than has_df 1", ""},
        ReportCase{"no0x43", conversation({0x42, 0x44, 0x47}, 3), "",
                   "no 0x43 command was heard for address 1", ""},
        ReportCase{"no0x47", conversation({0x42, 0x43, 0x44}, 3), "",
                   "no 0x47 command was heard for address 1", ""},
        ReportCase{"rtnNotZero", conversation(kRound, 3, 1, 1, tool::AnalogLayout::kListener, 0x44),
                   "", "the unit refused 0x44 with RTN 0x04 (CID2 invalid)", ""},
        ReportCase{"answerOneByteLongerThanTheLayout",
                   conversation(kRound, 3, 1, 1, tool::AnalogLayout::kPoller), "", "",
                   "carry 37 INFO bytes, one more than the listener reads with has_df 0"}),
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
