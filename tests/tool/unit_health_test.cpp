// SPDX-License-Identifier: MIT
// A unit's health: the unit event once when it falls silent and once when it
// answers again, and the reason named, listened to (a capture replayed) and
// polled (the driver on a pseudo-terminal line, the simulated units on the
// far end).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/standin/frame.h"
#include "tests/support/param_names.h"
#include "tool_runner.h"
#include "tools/sim_unit.h"

namespace {

using tooltest::json_lines;
using tooltest::of_kind;
using tooltest::run_tool;

// Every unit answers every query of the cycles the fault lasts.
tool::Fault fault(const char* kind, std::uint8_t adr, int from, int until)
{
    tool::Fault f;
    f.cycle = from;
    f.until = until;
    f.kind = kind;
    f.adr = adr;
    return f;
}

/** A master asking 0x42, 0x43, 0x44 and 0x47 of the units at 1, 2 and 3 in
 *  turn for cycles cycles, the simulated units answering with the faults. */
std::string conversation(const std::vector<tool::Fault>& faults, int cycles)
{
    tool::UnitScenario sc;
    sc.faults = faults;
    std::vector<tool::SimUnit> units;
    for (std::uint8_t adr = 1; adr <= 3; ++adr)
        units.emplace_back(sc, tool::AnalogLayout::kListener, 0x20, adr, adr);
    std::string line;
    for (int c = 0; c < cycles; ++c)
        for (std::uint8_t adr = 1; adr <= 3; ++adr)
            for (const int q : {0x42, 0x43, 0x44, 0x47}) {
                std::string request(yd::encoded_size(0), '\0');
                yd::encode_frame(0x20, adr, 0x60, static_cast<std::uint8_t>(q), nullptr, 0,
                                 reinterpret_cast<unsigned char*>(request.data()));
                line += request;
                for (tool::SimUnit& u : units)
                    u.feed(reinterpret_cast<const unsigned char*>(request.data()), request.size(),
                           [&](const std::vector<unsigned char>& a) {
                               line.append(a.begin(), a.end());
                           });
            }
    return line;
}

struct HealthCase {
    const char* name;
    std::vector<tool::Fault> faults;
    std::uint8_t adr;          // the unit at fault
    std::string reason;        // of its silence
    std::string summary;       // part of the summary's reason for it; empty: rounds complete
    bool back = false;         // it answers again before the end
    bool ends_silent = false;  // it falls silent after rounds and is silent as the run ends
};

void PrintTo(const HealthCase& c, std::ostream* os)
{
    *os << c.name;
}

const HealthCase kCases[] = {
    {"deadAmongThree",
     {fault("silent", 2, 0, -1)},
     2,
     "address 2 did not answer",
     "address 2 did not answer:"},
    {"everyAnswerBadChksum",
     {fault("bad_chksum", 1, 0, -1)},
     1,
     "address 1 answered, every answer damaged (bad CHKSUM)",
     "address 1 answered, every answer damaged (bad CHKSUM)"},
    {"everyAnswerBadLengthChecksum",
     {fault("bad_lchksum", 3, 0, -1)},
     3,
     "address 3 answered, every answer damaged (bad LENGTH checksum)",
     "address 3 answered, every answer damaged (bad LENGTH checksum)"},
    // A refusal is an answer: the summary keeps the unit's RTN as the reason.
    {"everyAnswerBadRtn",
     {fault("bad_rtn", 2, 0, -1)},
     2,
     "address 2 answered, every answer damaged (bad RTN 0x02: CHKSUM error)",
     "the unit refused 0x43 with RTN 0x02"},
    {"silentMidRunThenBack", {fault("silent", 2, 2, 5)}, 2, "address 2 did not answer", "", true},
    // Rounds complete, then silent to the end: the summary says since when
    // and why, with no "no complete round".
    {"silentMidRunToTheEnd",
     {fault("silent", 2, 2, -1)},
     2,
     "address 2 did not answer",
     "",
     false,
     true},
    {"badChksumMidRunToTheEnd",
     {fault("bad_chksum", 1, 2, -1)},
     1,
     "address 1 answered, every answer damaged (bad CHKSUM)",
     "",
     false,
     true},
};

Json::Value unit_events(const std::vector<Json::Value>& events, int data_id)
{
    Json::Value out(Json::arrayValue);
    for (const Json::Value& e : of_kind(events, "unit"))
        if (e["data_id"].asInt() == data_id) out.append(e);
    return out;
}

/** The summary's addresses: the unit at fault, silent as the run ends,
 *  says since its event and why; no other does. */
void expect_silent_at_end(const HealthCase& c, const Json::Value& summary, const Json::Value& event)
{
    for (const Json::Value& a : summary["lines"][0]["addresses"]) {
        SCOPED_TRACE(a["adr"].asInt());
        if (a["adr"].asInt() != c.adr || !c.ends_silent) {
            EXPECT_FALSE(a.isMember("silent")) << a;
            continue;
        }
        EXPECT_GT(a["rounds"].asInt(), 0) << a;
        EXPECT_EQ(a["silent"]["reason"].asString(), c.reason) << a;
        EXPECT_EQ(a["silent"]["since"], event["since"]) << a;
        EXPECT_FALSE(a.isMember("reason")) << a;
    }
}

class UnitHealthListened : public ::testing::TestWithParam<HealthCase> {};

TEST_P(UnitHealthListened, oneEventPerChangeWithItsReasonAndTheSummarysReason)
{
    const HealthCase& c = GetParam();
    tooltest::TempDir dir;
    const auto r = run_tool(
        {"replay", dir.write("line.cap", conversation(c.faults, 9)), "--no-db", "--adr", "any"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = json_lines(r.out);
    // --adr any: each address its unit, data id its address.
    for (int id = 1; id <= 3; ++id) {
        const Json::Value got = unit_events(events, id);
        SCOPED_TRACE(id);
        if (id != c.adr) {
            EXPECT_EQ(got.size(), 0u) << r.out;
            continue;
        }
        ASSERT_EQ(got.size(), c.back ? 2u : 1u) << r.out;
        EXPECT_FALSE(got[0]["answering"].asBool());
        EXPECT_EQ(got[0]["reason"].asString(), c.reason);
        EXPECT_EQ(got[0]["adr"].asInt(), c.adr);
        EXPECT_NE(r.err.find("address " + std::to_string(c.adr) + " (data id " +
                             std::to_string(id) + "): silent: " + c.reason),
                  std::string::npos)
            << r.err;
        if (c.back) {
            EXPECT_TRUE(got[1]["answering"].asBool());
            EXPECT_FALSE(got[1].isMember("reason"));
            EXPECT_NE(r.err.find("): answering again"), std::string::npos) << r.err;
        }
    }
    const Json::Value summary = events.back();
    ASSERT_EQ(summary["event"].asString(), "summary");
    for (const Json::Value& a : summary["lines"][0]["addresses"]) {
        const std::string reason = a["reason"].asString();
        EXPECT_EQ(reason.find("protocol.adr"), std::string::npos) << reason;
        if (a["adr"].asInt() == c.adr && !c.summary.empty())
            EXPECT_EQ(reason.rfind(c.summary, 0), 0u) << reason;
        else
            EXPECT_EQ(reason, "") << a;
    }
    const Json::Value fell = unit_events(events, c.adr)[0];
    expect_silent_at_end(c, summary, fell);
    const std::string told = ", address " + std::to_string(c.adr) + ": silent since " +
                             fell["since"].asString() + ": " + c.reason + "\n";
    EXPECT_EQ(r.err.find(told) != std::string::npos, c.ends_silent) << r.err;
    EXPECT_EQ(r.err.find("no complete round") == std::string::npos, c.summary.empty()) << r.err;
    if (c.ends_silent) {
        // The text output's line report says it too.
        const auto text = run_tool(
            {"replay", dir.file("line.cap"), "--no-db", "--adr", "any", "--format", "text"},
            dir.path());
        ASSERT_EQ(text.status, 0) << text.err;
        const std::size_t at = text.out.find("\n    silent since ");
        ASSERT_NE(at, std::string::npos) << text.out;
        const std::string line = text.out.substr(at + 1, text.out.find('\n', at + 1) - at - 1);
        const std::string ends = "Z: " + c.reason;
        EXPECT_EQ(line.rfind(ends), line.size() - ends.size()) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, UnitHealthListened, ::testing::ValuesIn(kCases), ByName());

class UnitHealthPolled : public ::testing::TestWithParam<HealthCase> {};

TEST_P(UnitHealthPolled, oneEventPerChangeWithItsReason)
{
    // The fault ends after cycle 5, so that every unit has its rounds; a
    // unit silent to the end never has them, and that run is stopped
    // (SIGTERM) once the unit fell silent.
    const HealthCase& c = GetParam();
    tooltest::TempDir dir;
    std::string scenario = "{\"faults\": [";
    for (const tool::Fault& f : c.faults)
        scenario += "{\"cycle\": " + std::to_string(f.cycle) +
                    ", \"until\": " + std::to_string(f.until < 0 && !c.ends_silent ? 5 : f.until) +
                    ", \"kind\": \"" + f.kind + "\", \"adr\": " + std::to_string(f.adr) + "}";
    scenario += "]}";
    const auto fell_silent = [&](const std::string& out) {
        return c.ends_silent &&
               out.find("\"answering\":false,\"data_id\":" + std::to_string(c.adr) + ",") !=
                   std::string::npos;
    };
    // A short pause and answer time-out keep the run brief: silence is
    // counted in exchanges, not in time, and one late answer is no silence.
    const auto r =
        run_tool({"simulate", "--driver", "--units", "3", "--rounds", "7", "--no-db", "--pause",
                  "2", "--answer-timeout", "200", "--scenario", dir.write("s.json", scenario)},
                 dir.path(), {}, 30, fell_silent);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = json_lines(r.out);
    for (int id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        const Json::Value got = unit_events(events, id);
        if (id != c.adr) {
            EXPECT_EQ(got.size(), 0u) << r.out;
            continue;
        }
        ASSERT_EQ(got.size(), c.ends_silent ? 1u : 2u) << r.out;
        EXPECT_FALSE(got[0]["answering"].asBool());
        EXPECT_EQ(got[0]["reason"].asString(), c.reason);
        if (!c.ends_silent) {
            EXPECT_TRUE(got[1]["answering"].asBool());
        }
    }
    ASSERT_EQ(events.back()["event"].asString(), "summary");
    expect_silent_at_end(c, events.back(), unit_events(events, c.adr)[0]);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnitHealthPolled, ::testing::ValuesIn(kCases), ByName());

tool::Fault late(unsigned char query, std::uint8_t adr, int from, int until)
{
    tool::Fault f = fault("late", adr, from, until);
    f.query = query;
    return f;
}

Json::Value late_events(const std::vector<Json::Value>& events, int data_id)
{
    Json::Value out(Json::arrayValue);
    for (const Json::Value& e : unit_events(events, data_id))
        if (e.isMember("late")) out.append(e);
    return out;
}

TEST(UnitLateness, lateAnswersAreToldAsTheyBeginAndAsTheyEndAndWithheldFromTheDevice)
{
    // Unit 2's 0x43 answer comes after the master asked 0x44, in cycles 2
    // to 4, and the 0x44 answer right after it.
    tooltest::TempDir dir;
    const std::string cap = dir.write("line.cap", conversation({late(0x43, 2, 2, 4)}, 9));
    const auto r = run_tool({"replay", cap, "--no-db", "--adr", "any"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = json_lines(r.out);
    EXPECT_EQ(late_events(events, 1).size(), 0u);
    EXPECT_EQ(late_events(events, 3).size(), 0u);
    const Json::Value got = late_events(events, 2);
    ASSERT_EQ(got.size(), 2u) << r.out;
    EXPECT_TRUE(got[0]["late"].asBool());
    EXPECT_TRUE(got[0]["answering"].asBool());
    EXPECT_EQ(got[0]["late_answers"].asInt(), 1);
    EXPECT_FALSE(got[0].isMember("lateness_ms")) << "a capture is not timed";
    const std::string why =
        "1 answer came after the master had asked again, before the next query's own answer, and "
        "was withheld: its round lacks that answer";
    EXPECT_EQ(got[0]["late_reason"].asString(), why);
    EXPECT_FALSE(got[1]["late"].asBool());
    EXPECT_EQ(got[1]["late_answers"].asInt(), 3);
    EXPECT_NE(r.err.find("address 2 (data id 2): answering late: " + why), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("address 2 (data id 2): answering on time again after 3 late answers"),
              std::string::npos)
        << r.err;
    const Json::Value& a = events.back()["lines"][0]["addresses"][1];
    ASSERT_EQ(a["adr"].asInt(), 2);
    EXPECT_EQ(a["withheld_answers"].asInt(), 3);
    // The three rounds whose status came late lack it; the others are whole.
    EXPECT_EQ(a["rounds"].asInt(), events.back()["lines"][0]["addresses"][0]["rounds"].asInt() - 3);

    const auto text =
        run_tool({"replay", cap, "--no-db", "--adr", "any", "--format", "text"}, dir.path());
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("answering late: " + why + ", "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("    withheld: 3 late answers withheld: each answered 0x43 after the "
                            "master had asked 0x44, and the 0x44 answer came next"),
              std::string::npos)
        << text.out;
}

std::string heard(std::uint8_t cid2, std::size_t info = 0, unsigned char fill = 0x11)
{
    const std::vector<unsigned char> bytes(info, fill);
    std::string out(yd::encoded_size(info), '\0');
    yd::encode_frame(0x20, 1, 0x60, cid2, bytes.data(), info,
                     reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

TEST(UnitLateness, longerAnswersAreHandedOverWhateverTheirLength)
{
    // Three cycles 0x43, 0x44, 0x47, 0x42, each answered at once, the 0x47
    // answer k bytes longer than the 33 the record takes.
    for (std::size_t k = 0; k <= 6; ++k) {
        SCOPED_TRACE(k);
        std::string cap;
        for (int c = 0; c < 3; ++c)
            cap += heard(0x43) + heard(0, 10) + heard(0x44) + heard(0, 36) + heard(0x47) +
                   heard(0, 33 + k) + heard(0x42) + heard(0, 36);
        tooltest::TempDir dir;
        const auto r = run_tool({"replay", dir.write("line.cap", cap), "--no-db"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto events = json_lines(r.out);
        EXPECT_EQ(of_kind(events, "record").size(), 3u) << r.out;
        const Json::Value& a = events.back()["lines"][0]["addresses"][0];
        EXPECT_FALSE(a.isMember("withheld_answers")) << a;
    }
}

}  // namespace
