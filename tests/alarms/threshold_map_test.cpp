// SPDX-License-Identifier: MIT
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_fixture.h"
#include "support/param_names.h"

namespace {

// Feeds JSON values to CheckSignalThresholdMap and compares the points that reach the fake host,
// and the active flag left in the table, with written-out expectations. The parameterised walk
// keeps one table across its steps, so the state one value leaves behind decides how the next is
// judged. The remaining tests make single or paired calls with fresh tables, for keys that hold no
// number, for reporting order and for empty input. Both alarm directions go through the same
// method, chosen by its second argument.
struct Report {
    bool active;
    const char* text;
    const char* detail;
};

// One sequence of values for a single table entry. values and reports run in parallel: reports[i]
// is what the call with values[i] must produce, given the state left by the steps before it.
struct Walk {
    const char* name;
    bool upper;
    float limit;
    float recover_limit;
    std::vector<Json::Value> values;
    std::vector<Report> reports;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Walk.
// Failure output then shows the case name instead of a raw dump of the struct.
void PrintTo(const Walk& w, std::ostream* os)
{
    *os << w.name;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// In the first walk 29.9 does not reach 30 and is written 29.8999996, the nine-digit form of the
// nearest float. 30 raises; 29 lies between 28 and 30, so the alarm stays; 28 clears it. The lower
// walk ends with 11, also between its limits, but after 12 has cleared the alarm, so it stays
// inactive. With limit 30 and recovery limit 35, the value 32 meets both conditions, so each call
// flips the state. NaN meets neither condition and leaves the state as it was.
const std::vector<Walk> kWalks = {
    {"upper_raises_at_the_limit_and_clears_at_the_recovery_limit",
     true,
     30,
     28,
     {29.9, Json::Value(30), 29.0, Json::Value(28u)},
     {{false, "29.8999996", ""},
      {true, "30", "当前值30高于阈值:30"},
      {true, "29", "当前值29高于阈值:30"},
      {false, "28", ""}}},
    {"lower_raises_at_the_limit_and_clears_at_the_recovery_limit",
     false,
     10,
     12,
     {10.5, 10.0, 11.5, 12.0, 11.0},
     {{false, "10.5", ""},
      {true, "10", "当前值10低于阈值:10"},
      {true, "11.5", "当前值11.5低于阈值:10"},
      {false, "12", ""},
      {false, "11", ""}}},
    {"texts_carry_nine_significant_digits",
     true,
     30.1f,
     28,
     {30.1, 1e10, -2.5, 0.1},
     {{true, "30.1000004", "当前值30.1000004高于阈值:30.1000004"},
      {true, "1e+10", "当前值1e+10高于阈值:30.1000004"},
      {false, "-2.5", ""},
      {false, "0.100000001", ""}}},
    {"recovery_limit_on_the_alarm_side_alternates",
     true,
     30,
     35,
     {32.0, 32.0, 32.0, 32.0},
     {{true, "32", "当前值32高于阈值:30"},
      {false, "32", ""},
      {true, "32", "当前值32高于阈值:30"},
      {false, "32", ""}}},
    {"nan_keeps_either_state",
     true,
     30,
     28,
     {kNan, 31.0, kNan, 28.0},
     {{false, "nan", ""},
      {true, "31", "当前值31高于阈值:30"},
      {true, "nan", "当前值nan高于阈值:30"},
      {false, "28", ""}}},
    {"infinities_are_written_inf",
     false,
     10,
     12,
     {-kInf, kInf},
     {{true, "-inf", "当前值-inf低于阈值:10"}, {false, "inf", ""}}},
};

struct ThresholdMap : DeviceTest<Orvane_Kel_VELDRANO> {
    static ThresholdEntry entry(float limit, float recover_limit, bool active = false)
    {
        ThresholdEntry e;
        // The id and the level are the same in every entry, so the walk can check that both are
        // carried unchanged into the reported point.
        e.alarm_id = "0418001001";
        e.limit = limit;
        e.recover_limit = recover_limit;
        e.active = active;
        e.level = 2;
        return e;
    }
    std::vector<std::string> keys() const
    {
        std::vector<std::string> k;
        // Keeps the order in which the host received the points, which the ordering test depends
        // on.
        for (const auto& p : host.points) k.push_back(p.key);
        return k;
    }
};

struct Hysteresis : ThresholdMap, ::testing::WithParamInterface<Walk> {};

TEST_P(Hysteresis, everyValueIsReportedWithTheStateItMovedTo)
{
    const Walk& w = GetParam();
    // Has to stop the test on a mismatch, because the loop indexes reports with the positions of
    // values.
    ASSERT_EQ(w.values.size(), w.reports.size());
    // Created once, outside the loop, so that the active flag written by one step is the starting
    // state of the next. It starts inactive.
    ThresholdTable table{{"t", entry(w.limit, w.recover_limit)}};
    // An arbitrary non-default value. Finding 40 again after the loop shows that these reports do
    // not use up sequence numbers; their index stays 1.
    dev.point_seq = 40;

    for (std::size_t i = 0; i < w.values.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // Without this the points of earlier steps would pile up and the size check below would
        // fail from the second step on.
        host.points.clear();
        dev.json_values["t"] = w.values[i];

        dev.CheckSignalThresholdMap(table, w.upper);

        ASSERT_EQ(host.points.size(), 1u);
        const auto& p = host.points[0];
        EXPECT_EQ(p.level, 2);
        EXPECT_EQ(p.key, "t");
        EXPECT_EQ(p.alarm_id, "0418001001");
        EXPECT_EQ(p.text, w.reports[i].text);
        EXPECT_EQ(p.detail, w.reports[i].detail);
        EXPECT_EQ(p.active, w.reports[i].active);
        EXPECT_EQ(p.index, 1);
        EXPECT_EQ(table["t"].active, w.reports[i].active);
    }
    EXPECT_EQ(dev.point_seq, 40);
}

INSTANTIATE_TEST_SUITE_P(Walks, Hysteresis, ::testing::ValuesIn(kWalks), ByName());

TEST_F(ThresholdMap, keysWithoutANumericValueAreSkippedAndKeepTheirState)
{
    // The starting states are picked so that a wrongly accepted value would show. Entries a to d
    // start active and would clear on a reading such as 10; e, g and h start inactive and would be
    // raised by 31.
    ThresholdTable table{{"a_absent", entry(30, 28, true)},  {"b_string", entry(30, 28, true)},
                         {"c_null", entry(30, 28, true)},    {"d_object", entry(30, 28, true)},
                         {"e_array", entry(30, 28, false)},  {"f_bool", entry(30, 28, false)},
                         {"g_number", entry(30, 28, false)}, {"h_string", entry(30, 28, false)}};
    dev.json_values["b_string"] = "10";
    dev.json_values["c_null"] = Json::Value();
    dev.json_values["d_object"]["value"] = 10;
    dev.json_values["e_array"].append(31);
    dev.json_values["f_bool"] = true;
    dev.json_values["g_number"] = 31;
    dev.json_values["h_string"] = "31";
    // The table decides which keys are looked at: this value has no entry, so it yields no point
    // and, as the final size check shows, no new entry.
    dev.json_values["z_not_in_table"] = 31;

    dev.CheckSignalThresholdMap(table, true);

    EXPECT_EQ(keys(), std::vector<std::string>{"g_number"});
    EXPECT_TRUE(table["a_absent"].active);
    EXPECT_TRUE(table["b_string"].active);
    EXPECT_TRUE(table["c_null"].active);
    EXPECT_TRUE(table["d_object"].active);
    EXPECT_FALSE(table["e_array"].active);
    EXPECT_FALSE(table["f_bool"].active);
    EXPECT_TRUE(table["g_number"].active);
    EXPECT_FALSE(table["h_string"].active);
    EXPECT_EQ(table.size(), 8u);
}

TEST_F(ThresholdMap, entriesAreReportedInByteWiseKeyOrder)
{
    ThresholdTable table;
    // Byte order puts digits before capitals, capitals before the underscore and that before small
    // letters. A10 precedes A9 because '1' is less than '9', and the two-byte UTF-8 key comes last
    // because its bytes compare as unsigned.
    for (const char* k : {"b", "\xC3\xA9", "a", "B", "_", "A9", "A10"}) {
        // With a lower limit of 10 the value 1 raises every entry, so each key gives one active
        // point.
        table[k] = entry(10, 5);
        dev.json_values[k] = 1;
    }

    dev.CheckSignalThresholdMap(table, false);

    EXPECT_EQ(keys(), (std::vector<std::string>{"A10", "A9", "B", "_", "a", "b", "\xC3\xA9"}));
    for (const auto& p : host.points) {
        EXPECT_TRUE(p.active);
        EXPECT_EQ(p.index, 1);
    }
}

TEST_F(ThresholdMap, emptyValuesMakeNoCall)
{
    ThresholdTable table{{"t", entry(30, 28, true)}, {"u", entry(30, 28)}};

    dev.CheckSignalThresholdMap(table, true);
    dev.json_values = Json::Value(Json::objectValue);
    dev.CheckSignalThresholdMap(table, false);

    // Looks at the whole call record rather than just the points, so another kind of recorded call
    // would fail the test too. One entry starts active and one inactive to show that neither state
    // moves.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(table["t"].active);
    EXPECT_FALSE(table["u"].active);
}

}  // namespace
