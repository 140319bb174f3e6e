// SPDX-License-Identifier: MIT
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_support.h"
#include "host/standin/device_state.h"
#include "support/device_fixture.h"

namespace {

// --- Mode 3: signal names and references ----------------------------------

struct SignalRefs : DeviceTest<Orvane_Kel_VELDRANO> {
    // GoogleTest builds a new fixture for each test, so mode 3 and empty tables are the starting
    // point every time. The mode has to be set before InitSetting runs, because InitSetting picks
    // its way of reading thresholdSetting by it.
    SignalRefs() { dev.b_mode_ = 3; }
};

// Jsoncpp hands out the members of an object sorted by name, so the output runs a_none, b_temp,
// c_text, d_part although the settings list them in another order.
TEST_F(SignalRefs, everyMemberShallBeReportedAndStoredAndAddedToTheHostMapsWithZero)
{
    // The two maps have different gaps on purpose: a_none is in neither, d_part has only a value,
    // and other is named by no setting and has to survive untouched.
    dev.level_by_signal = {{"b_temp", 2}, {"other", 4}};
    dev.value_by_signal = {{"b_temp", 23.5f}, {"d_part", 1234567.0f}};
    // The ID comes once as text and once as a number, and both have to end up as the same kind of
    // text. A null member counts as missing, just like an absent one.
    const Json::Value settings = json(R"({"thresholdSetting": {
        "d_part": {"ID": "601120102", "SignalName": null, "NMAlarmID": null},
        "c_text": "not an entry",
        "b_temp": {"SignalName": "Return air temperature", "NMAlarmID": "0418001",
                   "ID": 601120101, "SignalNumber": 1},
        "a_none": {}
    }})");
    int result = 0;
    const Outcome o = run([&] { result = dev.InitSetting(settings); });

    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    // Missing members are reported in the order NMAlarmID, ID, SignalNumber, before the line that
    // sums up the entry. A missing SignalName gets no report, as a_none and d_part show. The value
    // 1234567 appears as 1.23457e+06 because a stream prints six significant digits by default.
    EXPECT_EQ(o.out,
              "here 1\n"
              "here 2\n"
              "here a_none\n"
              "7 NMAlarmID is missing\n"
              "7 ID is missing\n"
              "7 SignalNumber is missing\n"
              "mobile:a_none:;;; level:0 value:0\n"
              "here b_temp\n"
              "mobile:b_temp:0418001;601120101;1; level:2 value:23.5\n"
              "here c_text\n"
              "here d_part\n"
              "7 NMAlarmID is missing\n"
              "7 SignalNumber is missing\n"
              "mobile:d_part:;601120102;; level:0 value:1.23457e+06\n");
    // Only b_temp has a name that is not null, so one name is stored against three references.
    EXPECT_EQ(dev.signal_names, (StringTable{{"b_temp", "Return air temperature"}}));
    // A reference is NMAlarmID, ID and SignalNumber, each followed by a semicolon. A missing part
    // stays empty but keeps its semicolon, so d_part with only an ID becomes ;601120102;; and the
    // positions stay fixed.
    EXPECT_EQ(dev.signal_refs, (StringTable{{"a_none", ";;;"},
                                            {"b_temp", "0418001;601120101;1;"},
                                            {"d_part", ";601120102;;"}}));
    // Every entry object's key is looked up in both maps; c_text is no entry.
    EXPECT_EQ(dev.level_by_signal, (std::map<std::string, std::int32_t>{
                                       {"a_none", 0}, {"b_temp", 2}, {"d_part", 0}, {"other", 4}}));
    EXPECT_EQ(dev.value_by_signal,
              (std::map<std::string, float>{
                  {"a_none", 0.0f}, {"b_temp", 23.5f}, {"d_part", 1234567.0f}}));
}

struct RefsCase {
    const char* name;
    const char* settings;
    // "here 1" alone means that thresholdSetting was absent or null; "here 2" means that it was
    // present and its members were about to be visited.
    const char* out;
    // Also decides which adr the test expects, since an error ends InitSetting early.
    Error error;
};

// Each row carries a protocol adr of 9 as a marker: it shows whether InitSetting went on after
// thresholdSetting.
const RefsCase kRefsCases[] = {
    {"absent", R"({"protocol": {"adr": 9}})", "here 1\n", Error::kNone},
    {"null", R"({"thresholdSetting": null, "protocol": {"adr": 9}})", "here 1\n", Error::kNone},
    {"empty_object", R"({"thresholdSetting": {}, "protocol": {"adr": 9}})", "here 1\nhere 2\n",
     Error::kNone},
    // A value that is no object has no members.
    {"empty_array", R"({"thresholdSetting": [], "protocol": {"adr": 9}})", "here 1\nhere 2\n",
     Error::kNone},
    {"text", R"({"thresholdSetting": "ID", "protocol": {"adr": 9}})", "here 1\nhere 2\n",
     Error::kNone},
    {"number", R"({"thresholdSetting": 5, "protocol": {"adr": 9}})", "here 1\nhere 2\n",
     Error::kNone},
    {"boolean", R"({"thresholdSetting": true, "protocol": {"adr": 9}})", "here 1\nhere 2\n",
     Error::kNone},
    // An array's elements have no names; jsoncpp refuses looking them up.
    {"array", R"({"thresholdSetting": [{"ID": "1"}], "protocol": {"adr": 9}})", "here 1\nhere 2\n",
     Error::kJson},
};

// TEST_P needs fixture and parameter in one class, so this adds the row to the mode 3 setup.
struct RefsTableTest : SignalRefs, testing::WithParamInterface<RefsCase> {};

TEST_P(RefsTableTest, thresholdSettingWithoutMembersShallStoreNothing)
{
    const RefsCase& c = GetParam();
    const Outcome o = run([&] { dev.InitSetting(json(c.settings)); });

    EXPECT_EQ(error_of(o), c.error);
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(dev.signal_names.empty());
    EXPECT_TRUE(dev.signal_refs.empty());
    // The protocol settings are applied after thresholdSetting. An adr of 9 therefore proves that
    // InitSetting got past it, while the array row throws first and leaves the preset 1.
    EXPECT_EQ(standin::state_of(dev).adr, c.error == Error::kNone ? 9 : 1);
}

INSTANTIATE_TEST_SUITE_P(Settings, RefsTableTest, testing::ValuesIn(kRefsCases), ByName());

// Jsoncpp cannot turn an array into text and throws. The test pins down how much of the work done
// before that point remains.
TEST_F(SignalRefs, valueWithoutTextFormShallPassAJsonErrorAfterTheEarlierMembers)
{
    const Json::Value settings = json(R"({"thresholdSetting": {
        "a": {"ID": "601120101", "SignalName": "Temperature"},
        "b": {"SignalName": "Humidity", "NMAlarmID": ["0418001"]}
    }})");
    const Outcome o = run([&] { dev.InitSetting(settings); });

    EXPECT_EQ(error_of(o), Error::kJson);
    // Nothing follows "here b": the error comes before any report of a missing member and before
    // the summary line.
    EXPECT_EQ(o.out,
              "here 1\nhere 2\nhere a\n"
              "7 NMAlarmID is missing\n7 SignalNumber is missing\n"
              "mobile:a:;601120101;; level:0 value:0\n"
              "here b\n");
    // b's name was stored before its NMAlarmID failed.
    EXPECT_EQ(dev.signal_names, (StringTable{{"a", "Temperature"}, {"b", "Humidity"}}));
    // A reference is stored only once its parts have been read, so b has a name but no reference.
    EXPECT_EQ(dev.signal_refs, (StringTable{{"a", ";601120101;;"}}));
}

// Mode 3 merges into the tables: t is overwritten and gone stays, so a signal dropped from the
// settings keeps its old entry. Mode 5 differs here, as it empties its tables first.
TEST_F(SignalRefs, laterCallShallAddAndReplaceEntriesAndNeverEmptyTheTables)
{
    dev.signal_names = {{"gone", "Gone"}, {"t", "Old"}};
    dev.signal_refs = {{"gone", "1;2;3;"}, {"t", "4;5;6;"}};
    const Outcome o = run([&] {
        dev.InitSetting(json(R"({"thresholdSetting": {"t": {"SignalName": "New",
            "NMAlarmID": "7", "ID": "8", "SignalNumber": "9"}}})"));
    });

    EXPECT_EQ(o.out, "here 1\nhere 2\nhere t\nmobile:t:7;8;9; level:0 value:0\n");
    EXPECT_EQ(dev.signal_names, (StringTable{{"gone", "Gone"}, {"t", "New"}}));
    EXPECT_EQ(dev.signal_refs, (StringTable{{"gone", "1;2;3;"}, {"t", "7;8;9;"}}));
}

// --- Mode 5: the four threshold tables ------------------------------------

struct Tables {
    // The braces of the expected tables below fill these by position, so the order up, up2, low,
    // low2 must not change.
    ThresholdTable up, up2, low, low2;
};

struct ThresholdCase {
    const char* name;
    const char* settings;
    // The full content after the call, not just the additions; an entry left from before makes the
    // comparison fail.
    Tables expected;
};

// Takes the finished id, suffix included, so the expected values do not repeat the way the driver
// builds it.
ThresholdEntry entry(const std::string& id, float limit, float recover, std::int32_t level)
{
    // The false is the active flag, which is clear in an entry that has just been loaded.
    return ThresholdEntry{id, limit, recover, false, level};
}

// JSON keys are matched letter for letter, so Reconver has to stay as it is spelled.
const char* const kAllFourAsText = R"({"thresholdSetting": {"x": {
    "ID": "601120101", "SignalName": "temp",
    "UpValue": "30.5", "UpReconverValue": "29", "UpAlarmLevel": "2",
    "Up2Value": "35", "Up2ReconverValue": "34", "Up2AlarmLevel": "1",
    "LowValue": "10", "LowReconverValue": "11", "LowAlarmLevel": "3",
    "Low2Value": "-5", "Low2ReconverValue": "-4", "Low2AlarmLevel": "4"}}})";

// The same limits as numbers, some whole and some with a fraction, must give the same tables as
// the text form.
const char* const kAllFourAsNumbers = R"({"thresholdSetting": {"x": {
    "ID": 601120101, "SignalName": "temp",
    "UpValue": 30.5, "UpReconverValue": 29, "UpAlarmLevel": 2,
    "Up2Value": 35.0, "Up2ReconverValue": 34, "Up2AlarmLevel": 1,
    "LowValue": 10, "LowReconverValue": 11, "LowAlarmLevel": 3,
    "Low2Value": -5, "Low2ReconverValue": -4.0, "Low2AlarmLevel": 4}}})";

// Each table adds its own suffix to the ID: 001 for up, 002 for up2, 003 for low and 004 for low2.
// The ID 601120101 with LowValue 10 thus gives entry 601120101003 in the low table.
const Tables kAllFour = {{{"temp", entry("601120101001", 30.5f, 29.0f, 2)}},
                         {{"temp", entry("601120101002", 35.0f, 34.0f, 1)}},
                         {{"temp", entry("601120101003", 10.0f, 11.0f, 3)}},
                         {{"temp", entry("601120101004", -5.0f, -4.0f, 4)}}};

const Tables kUpOnly = {{{"temp", entry("601001", 30.0f, 29.0f, 2)}}, {}, {}, {}};
// Four empty tables, which also means that the entries put in by the fixture are gone.
const Tables kNone = {};

// A limit is stored only if ID, SignalName and its own value, recovery and level are all present,
// not null and not empty; one incomplete limit does not hold back the others. Text counts up to
// its first character that is no number: " 7.5e1x" gives 75, "abc" gives 0 and the level "2.9"
// gives 2. Where two members share a signal name, the later one replaces only the limits it has
// complete, so b takes over the up table while a keeps the low one.
const std::vector<ThresholdCase> kThresholdCases = {
    {"all_four_limits_as_text", kAllFourAsText, kAllFour},
    {"all_four_limits_as_numbers", kAllFourAsNumbers, kAllFour},
    {"up_complete_low_missing_its_recovery", R"({"thresholdSetting": {"x": {
        "ID": "601", "SignalName": "temp",
        "UpValue": 30, "UpReconverValue": 29, "UpAlarmLevel": 2,
        "LowValue": 10, "LowAlarmLevel": 3}}})",
     kUpOnly},
    {"empty_string_skips_its_limit", R"({"thresholdSetting": {"x": {
        "ID": "601", "SignalName": "temp",
        "UpValue": 30, "UpReconverValue": 29, "UpAlarmLevel": 2,
        "Up2Value": "", "Up2ReconverValue": 34, "Up2AlarmLevel": 1,
        "LowValue": 10, "LowReconverValue": "", "LowAlarmLevel": 3,
        "Low2Value": 5, "Low2ReconverValue": 6, "Low2AlarmLevel": ""}}})",
     kUpOnly},
    {"null_skips_its_limit", R"({"thresholdSetting": {"x": {
        "ID": "601", "SignalName": "temp",
        "UpValue": 30, "UpReconverValue": 29, "UpAlarmLevel": 2,
        "LowValue": null, "LowReconverValue": 11, "LowAlarmLevel": 3}}})",
     kUpOnly},
    {"id_without_signal_name", R"({"thresholdSetting": {"x": {
        "ID": "601", "UpValue": 30, "UpReconverValue": 29, "UpAlarmLevel": 2}}})",
     kNone},
    {"empty_id", R"({"thresholdSetting": {"x": {
        "ID": "", "SignalName": "temp", "UpValue": 30, "UpReconverValue": 29,
        "UpAlarmLevel": 2}}})",
     kNone},
    {"null_signal_name", R"({"thresholdSetting": {"x": {
        "ID": "601", "SignalName": null, "UpValue": 30, "UpReconverValue": 29,
        "UpAlarmLevel": 2}}})",
     kNone},
    {"entries_that_are_no_objects", R"({"thresholdSetting": {"x": 5, "y": ["601", "temp"],
        "z": "601"}})",
     kNone},
    {"texts_read_as_far_as_they_are_numbers",
     R"({"thresholdSetting": {"x": {
        "ID": "601", "SignalName": "temp",
        "UpValue": " 7.5e1x", "UpReconverValue": "abc", "UpAlarmLevel": "2.9",
        "LowValue": 0.1, "LowReconverValue": "0.1", "LowAlarmLevel": true}}})",
     {{{"temp", entry("601001", 75.0f, 0.0f, 2)}},
      {},
      {{"temp", entry("601003", 0.1f, 0.1f, 0)}},
      {}}},
    // b is the later member by name, though written first.
    {"later_entry_with_the_same_signal_name",
     R"({"thresholdSetting": {
        "b": {"ID": "200", "SignalName": "temp",
              "UpValue": 40, "UpReconverValue": 39, "UpAlarmLevel": 2, "LowValue": 1},
        "a": {"ID": "100", "SignalName": "temp",
              "UpValue": 30, "UpReconverValue": 29, "UpAlarmLevel": 1,
              "LowValue": 10, "LowReconverValue": 11, "LowAlarmLevel": 1}}})",
     {{{"temp", entry("200001", 40.0f, 39.0f, 2)}},
      {},
      {{"temp", entry("100003", 10.0f, 11.0f, 1)}},
      {}}},
    {"two_signals",
     R"({"thresholdSetting": {
        "1": {"ID": "601", "SignalName": "temp",
              "UpValue": 30, "UpReconverValue": 29, "UpAlarmLevel": 2},
        "2": {"ID": "602", "SignalName": "hum",
              "UpValue": 80, "UpReconverValue": 75, "UpAlarmLevel": 3}}})",
     {{{"hum", entry("602001", 80.0f, 75.0f, 3)}, {"temp", entry("601001", 30.0f, 29.0f, 2)}},
      {},
      {},
      {}}},
    {"array_threshold_setting", R"({"thresholdSetting": [{"ID": "601", "SignalName": "temp",
        "UpValue": 30, "UpReconverValue": 29, "UpAlarmLevel": 2}]})",
     kNone},
    {"text_threshold_setting", R"({"thresholdSetting": "601"})", kNone},
    {"null_threshold_setting", R"({"thresholdSetting": null})", kNone},
    {"absent_threshold_setting", "{}", kNone},
};

struct ThresholdTest : DeviceTest<Orvane_Kel_VELDRANO>, testing::WithParamInterface<ThresholdCase> {
    // Puts a stale entry into each of the four tables, so a case fails if any of them is not
    // emptied, even where no new entry is expected.
    ThresholdTest()
    {
        dev.b_mode_ = 5;
        const ThresholdEntry stale = entry("999001", 1.0f, 2.0f, 1);
        for (ThresholdTable* t :
             {&dev.up_thresholds, &dev.up2_thresholds, &dev.low_thresholds, &dev.low2_thresholds})
            (*t)["stale"] = stale;
    }
};

TEST_P(ThresholdTest, modeFiveShallRefillTheFourTablesFromTheSettings)
{
    const ThresholdCase& c = GetParam();
    int result = 0;
    const Outcome o = run([&] { result = dev.InitSetting(json(c.settings)); });

    // Mode 5 accepts an array as thresholdSetting and stores nothing, whereas mode 3 ends with a
    // JSON error on it.
    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(dev.up_thresholds, c.expected.up);
    EXPECT_EQ(dev.up2_thresholds, c.expected.up2);
    EXPECT_EQ(dev.low_thresholds, c.expected.low);
    EXPECT_EQ(dev.low2_thresholds, c.expected.low2);
}

INSTANTIATE_TEST_SUITE_P(Settings, ThresholdTest, testing::ValuesIn(kThresholdCases), ByName());

// TEST_F can use this parameterised fixture as long as the test does not call GetParam, since no
// parameter is set here.
TEST_F(ThresholdTest, reloadingAnEntryShallClearItsActiveFlag)
{
    run([&] { dev.InitSetting(json(kAllFourAsText)); });
    dev.up_thresholds["temp"].active = true;
    dev.low2_thresholds["temp"].active = true;
    run([&] { dev.InitSetting(json(kAllFourAsText)); });

    // The expected entries have active false, so the second load must have replaced the entries
    // rather than updated their limits.
    EXPECT_EQ(dev.up_thresholds, kAllFour.up);
    EXPECT_EQ(dev.low2_thresholds, kAllFour.low2);
}

TEST_F(ThresholdTest, valueWithoutTextFormShallPassAJsonErrorAfterTheEarlierEntries)
{
    const Json::Value settings = json(R"({"protocol": {"adr": 9}, "thresholdSetting": {
        "a": {"ID": "601", "SignalName": "temp",
              "UpValue": 30, "UpReconverValue": 29, "UpAlarmLevel": 2},
        "b": {"ID": "602", "SignalName": "hum",
              "UpValue": [80], "UpReconverValue": 75, "UpAlarmLevel": 3}}})");
    const Outcome o = run([&] { dev.InitSetting(settings); });

    EXPECT_EQ(error_of(o), Error::kJson);
    EXPECT_EQ(o.out, "");
    // Entry a was stored before b failed, and the stale entry is gone, so the tables were emptied
    // before the first member was read.
    EXPECT_EQ(dev.up_thresholds, kUpOnly.up);
    EXPECT_TRUE(dev.low_thresholds.empty());
    // The protocol member stands first in the text but is read after the thresholds, so the error
    // keeps adr at its preset.
    EXPECT_EQ(standin::state_of(dev).adr, 1);
}

}  // namespace
