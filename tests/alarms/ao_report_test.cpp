// SPDX-License-Identifier: MIT
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_fixture.h"
#include "support/param_names.h"

namespace {

// The two ids differ at the fourth and ninth characters, B against 6 and C against 1. Rules are
// looked up under kRuleId when kConfigId has no entry yet; state and reports belong to kConfigId.
const std::string kRuleId = "A126567819";
const std::string kConfigId = "A12B5678C9";
constexpr std::int64_t kNeverReported = -1;

// The rule entry a case starts from. Each of the three tests has its own switch, and a value is
// due as soon as one enabled test passes; a limit whose switch is off has no effect.
struct Rules {
    bool step_on;
    float step;
    bool percent_on;
    float percent;
    bool period_on;
    float period_minutes;
    std::int64_t reported_ago;  // seconds before the first test; kNeverReported: last_time 0
    float last_value;
};

// One call of the check. The clock is moved by after before the value is tested, so 0 means the
// same second as the previous test.
struct Test_ {
    long after;  // seconds since the previous test
    float value;
    bool due;
};

// The tests of a case run in order on one device, and each due one moves the reference for those
// after it. With step 1 from 20, the values 20.6 and 20.9 are not due, 21.2 is; then 21.9 is
// compared with 21.2 and is not due, while 22.3 is.
struct AoCase {
    const char* name;
    Rules rules;
    std::vector<Test_> tests;
};
void PrintTo(const AoCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each ordered comparison with NaN is false, so neither the step nor the percent test can pass;
// the period test does not look at the value and still can.
const float kNan = std::numeric_limits<float>::quiet_NaN();

const std::vector<AoCase> kCases = {
    {"never_reported_period_is_due_at_once",
     {false, 0, false, 0, true, 1, kNeverReported, 0},
     {{0, 5, true}, {30, 5, false}, {31, 5, true}}},
    {"never_reported_step_half",
     {true, 0.5f, false, 0, false, 0, kNeverReported, 0},
     {{0, 0.3f, false}, {0, -0.3f, false}, {0, 0.6f, true}}},
    {"step_is_strict_above",
     {true, 1, false, 0, false, 0, 60, 20},
     {{0, 21, false}, {0, 19, false}, {0, 21.5f, true}, {0, 20.5f, false}, {0, 20.4f, true}}},
    {"step_is_strict_below",
     {true, 1, false, 0, false, 0, 60, 20},
     {{0, 19, false}, {0, 18.5f, true}}},
    {"drift_is_measured_from_the_last_report",
     {true, 1, false, 0, false, 0, 60, 20},
     {{0, 20.6f, false}, {0, 20.9f, false}, {0, 21.2f, true}, {0, 21.9f, false}, {0, 22.3f, true}}},
    {"percent_is_strict_above",
     {false, 0, true, 10, false, 0, 60, 20},
     {{0, 22, false}, {0, 18, false}, {0, 22.5f, true}}},
    {"percent_is_strict_below",
     {false, 0, true, 10, false, 0, 60, 20},
     {{0, 18, false}, {0, 17.5f, true}}},
    {"percent_of_zero_makes_every_other_value_due",
     {false, 0, true, 10, false, 0, 60, 0},
     {{0, 0, false}, {0, 1e-6f, true}}},
    {"percent_of_zero_makes_a_negative_value_due",
     {false, 0, true, 10, false, 0, 60, 0},
     {{0, -3, true}}},
    {"percent_band_of_a_negative_value_lies_around_its_magnitude",
     {false, 0, true, 10, false, 0, 60, -20},
     {{0, -22, false},
      {0, -18, false},
      {0, -21, false},
      {0, -19, false},
      {0, -17.5f, true},
      {0, -19.25f, false},
      {0, -19.3f, true}}},
    {"percent_below_a_negative_value",
     {false, 0, true, 10, false, 0, 60, -20},
     {{0, -22.5f, true}}},
    {"percent_crossing_zero_from_a_negative_value",
     {false, 0, true, 10, false, 0, 60, -20},
     {{0, 20, true}}},
    {"period_ten_minutes", {false, 0, false, 0, true, 10, 0, 3}, {{300, 3, false}, {600, 3, true}}},
    {"period_is_strict_in_whole_seconds",
     {false, 0, false, 0, true, 10, 0, 3},
     {{600, 3, false}, {1, 3, true}}},
    // At present-day times a single-precision clock steps by 128 s, which
    // would make this one-minute period due after 30 s.
    {"one_minute_period_is_due_after_sixty_one_seconds",
     {false, 0, false, 0, true, 1, 0, 3},
     {{1, 3, false}, {29, 3, false}, {30, 3, false}, {1, 3, true}, {60, 3, false}, {1, 3, true}}},
    {"half_minute_period", {false, 0, false, 0, true, 0.5f, 0, 3}, {{30, 3, false}, {1, 3, true}}},
    {"no_rule_set_is_never_due",
     {false, 5, false, 5, false, 5, kNeverReported, 0},
     {{0, 1000, false}, {1000000, -1000, false}}},
    {"nan_fails_step_and_percent", {true, 1, true, 10, false, 0, 60, 20}, {{0, kNan, false}}},
    {"nan_is_due_by_period_only",
     {true, 1, true, 10, true, 1, 0, 20},
     {{0, kNan, false}, {61, kNan, true}}},
    {"one_test_finding_the_value_due_is_enough",
     {true, 5, true, 1, true, 10, 0, 100},
     {{0, 100.5f, false}, {0, 101.5f, true}, {0, 102, false}, {601, 102, true}}},
};

struct AoReport : DeviceTest<Orvane_Kel_VELDRANO> {
    // Turns a case's relative age into the absolute second the device stores. It reads host.epoch,
    // so the result depends on when it is called: 60 means a report one minute before the clock's
    // present value.
    SMDVDevice::BAOSetting setting(const Rules& r) const
    {
        SMDVDevice::BAOSetting s;
        s.step_on = r.step_on;
        s.step = r.step;
        s.percent_on = r.percent_on;
        s.percent = r.percent;
        s.period_on = r.period_on;
        s.period_minutes = r.period_minutes;
        // A last_time of 0 makes the elapsed time the whole present epoch, which exceeds the
        // periods used here, so an enabled period is due at once.
        s.last_time = r.reported_ago == kNeverReported
                          ? 0
                          : static_cast<std::uint32_t>(host.epoch - r.reported_ago);
        s.last_value = r.last_value;
        return s;
    }
    // Returns 1 when the value was reported and 0 when it was not.
    int check(float value) { return dev.CheckAOReport(kRuleId, kConfigId, value); }
};

// Compares field by field so that a failure names the field. The floats are compared exactly,
// which suits copied entries; an entry whose last_value is NaN would not even equal itself. A
// field added to BAOSetting needs a line here.
void expect_same(const SMDVDevice::BAOSetting& a, const SMDVDevice::BAOSetting& b)
{
    EXPECT_EQ(a.step_on, b.step_on);
    EXPECT_EQ(a.step, b.step);
    EXPECT_EQ(a.percent_on, b.percent_on);
    EXPECT_EQ(a.percent, b.percent);
    EXPECT_EQ(a.period_on, b.period_on);
    EXPECT_EQ(a.period_minutes, b.period_minutes);
    EXPECT_EQ(a.last_time, b.last_time);
    EXPECT_EQ(a.last_value, b.last_value);
}

struct AoRules : AoReport, ::testing::WithParamInterface<AoCase> {};

TEST_P(AoRules, valueIsReportedOnlyWhenDueAndOnlyThenUpdatesTheState)
{
    const AoCase& c = GetParam();
    const SMDVDevice::BAOSetting rule = setting(c.rules);
    // The entry is stored under the rule id alone, so the first check of each case also has to
    // create the one under kConfigId.
    dev.ao_settings[kRuleId] = rule;
    // These locals model the state the device should hold. They change only on a due test, so a
    // device that moves its reference on an undue value fails at the next comparison.
    std::uint32_t last_time = rule.last_time;
    float last_value = c.rules.last_value;
    std::size_t reports = 0;

    for (std::size_t i = 0; i < c.tests.size(); ++i) {
        const Test_& t = c.tests[i];
        SCOPED_TRACE("test " + std::to_string(i) + " value " + std::to_string(t.value));
        // The clock must move before the check, since the device measures the elapsed time during
        // the call.
        host.advance(t.after);

        EXPECT_EQ(check(t.value), t.due ? 1 : 0);

        if (t.due) {
            ++reports;
            last_time = static_cast<std::uint32_t>(host.epoch);
            last_value = t.value;
        }
        // Fatal on a mismatch, because the back() calls below need at least one report.
        ASSERT_EQ(host.ao_reports.size(), reports);
        if (t.due) {
            EXPECT_EQ(host.ao_reports.back().first, kConfigId);
            // NaN does not equal itself, so a reported NaN has to be recognised separately.
            EXPECT_TRUE(host.ao_reports.back().second == t.value ||
                        (std::isnan(t.value) && std::isnan(host.ao_reports.back().second)));
        }
        // at() throws when the entry is missing, so this also requires that a first test which is
        // not due still creates the entry.
        const SMDVDevice::BAOSetting& s = dev.ao_settings.at(kConfigId);
        EXPECT_EQ(s.last_time, last_time);
        EXPECT_TRUE(s.last_value == last_value ||
                    (std::isnan(last_value) && std::isnan(s.last_value)));
    }
    // The rule entry is a template: reports change the copy under kConfigId and leave the original
    // as it was.
    expect_same(dev.ao_settings.at(kRuleId), rule);
}

INSTANTIATE_TEST_SUITE_P(Cases, AoRules, ::testing::ValuesIn(kCases), ByName());

TEST_F(AoReport, signalWithoutRulesUnderEitherIdIsNotReportedAndGetsNoEntry)
{
    // With all three rules on and every limit 0, this entry would make 12 due if it were used for
    // the wrong signal.
    dev.ao_settings["other"] = setting({true, 0, true, 0, true, 0, kNeverReported, 0});

    EXPECT_EQ(check(12), 0);

    EXPECT_TRUE(host.calls.empty());
    // Looking up an unknown id must not insert a default entry, as operator[] on a map would.
    EXPECT_EQ(dev.ao_settings.size(), 1u);
    EXPECT_EQ(dev.ao_settings.count(kConfigId), 0u);
}

TEST_F(AoReport, firstTestSeedsTheConfiguredIdWithAllFieldsOfTheRuleEntry)
{
    // All switches are on and the limits differ from one another, so a field lost or swapped in
    // the copy shows. From 10, the value 11 stays within step 2 and the band of 5, and 60 seconds
    // are short of 7 minutes; 16 exceeds both step and band.
    const SMDVDevice::BAOSetting rule = setting({true, 2, true, 50, true, 7, 60, 10});
    dev.ao_settings[kRuleId] = rule;

    EXPECT_EQ(check(11), 0);

    ASSERT_EQ(dev.ao_settings.count(kConfigId), 1u);
    expect_same(dev.ao_settings.at(kConfigId), rule);
    EXPECT_TRUE(host.calls.empty());

    EXPECT_EQ(check(16), 1);

    EXPECT_EQ(dev.ao_settings.at(kConfigId).last_value, 16);
    expect_same(dev.ao_settings.at(kRuleId), rule);
    ASSERT_EQ(host.ao_reports.size(), 1u);
    EXPECT_EQ(host.ao_reports[0].first, kConfigId);
}

TEST_F(AoReport, rulesChangedAfterTheFirstTestDoNotReachTheConfiguredEntry)
{
    dev.ao_settings[kRuleId] = setting({true, 1, false, 0, false, 0, 60, 20});
    EXPECT_EQ(check(20.5f), 0);

    // The rule entry now has every test off, yet 21.5 is due: the copy made by the first check
    // still has step 1 and a last value of 20.
    dev.ao_settings[kRuleId] = setting({false, 0, false, 0, false, 0, 60, 0});
    host.advance(5);
    EXPECT_EQ(check(21.5f), 1);
    // Read from here, 22 would be due, being 8 away from 30 with a step of 0. The copy compares it
    // with 21.5 and finds 0.5, which is not above 1.
    dev.ao_settings[kRuleId] = setting({true, 0, false, 0, false, 0, 60, 30});
    EXPECT_EQ(check(22), 0);

    const SMDVDevice::BAOSetting& s = dev.ao_settings.at(kConfigId);
    EXPECT_TRUE(s.step_on);
    EXPECT_EQ(s.step, 1);
    EXPECT_EQ(s.last_value, 21.5f);
    EXPECT_EQ(s.last_time, static_cast<std::uint32_t>(host.epoch));
}

TEST_F(AoReport, existingConfiguredEntryIsUsedWithoutTheRuleEntry)
{
    // This entry would be due at once, so a result of 0 shows that the existing one decides: 55 is
    // 5 away from 50, within its step of 10.
    dev.ao_settings[kRuleId] = setting({true, 0, false, 0, true, 0, kNeverReported, 0});
    const SMDVDevice::BAOSetting own = setting({true, 10, false, 0, false, 0, 60, 50});
    dev.ao_settings[kConfigId] = own;

    EXPECT_EQ(check(55), 0);

    expect_same(dev.ao_settings.at(kConfigId), own);
    EXPECT_TRUE(host.calls.empty());
}

}  // namespace
