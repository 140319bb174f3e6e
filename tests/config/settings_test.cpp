// SPDX-License-Identifier: MIT
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "config_support.h"
#include "host/standin/device_state.h"
#include "support/device_fixture.h"

namespace {

using Listener = DeviceTest<Orvane_Kel_VELDRANO>;

// --- Integer reading of has_df and b_mode -------------------------------

struct Conversion {
    const char* name;
    const char* value;  // JSON text of the value
    int expected;
};

// The value is first turned into text and then read up to the first character that does not fit.
// So true becomes "true" and gives 0, 2.9 stops at the point and gives 2, and " 7x" skips the
// blank and gives 7. Results outside int are clamped: 4294967295 becomes INT_MAX and does not wrap
// to -1.
const Conversion kConversions[] = {
    {"text_5", R"("5")", 5},
    {"number_5", "5", 5},
    {"number_5_0", "5.0", 5},
    {"boolean_true", "true", 0},
    {"boolean_false", "false", 0},
    {"blank_then_7x", R"(" 7x")", 7},
    {"negative_text", R"("-4")", -4},
    {"plus_sign", R"("+6")", 6},
    {"number_2_9", "2.9", 2},
    {"word", R"("on")", 0},
    {"empty_text", R"("")", 0},
    {"text_beyond_int", R"("99999999999")", INT_MAX},
    {"number_below_int", "-99999999999", INT_MIN},
    {"largest_unsigned", "4294967295", INT_MAX},
};

struct ConversionTest : Listener, testing::WithParamInterface<Conversion> {};

TEST_P(ConversionTest, bModeAndHasDfShallReadTheValuesTextAsADecimalInteger)
{
    const Conversion& c = GetParam();
    // The row's text is pasted in unquoted, so each row decides its own JSON type: "5" with quotes
    // is a string, 5 a number.
    const Json::Value settings = json(std::string(R"({"appSetting": {"b_mode": )") + c.value +
                                      R"(, "has_df": )" + c.value + "}}");
    int result = 0;
    const Outcome o = run([&] { result = dev.InitSetting(settings); });

    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(dev.b_mode_, c.expected);
    EXPECT_EQ(dev.has_df, c.expected != 0);
    // The listener has a has_df of its own that hides the one in VELDRANO. Both are filled from
    // the same key and have to be checked separately.
    EXPECT_EQ(dev.VELDRANO::has_df, c.expected != 0);
    // Modes 1 and 3 would print further lines, but no row yields either value, so this line is the
    // entire output.
    EXPECT_EQ(o.out, "InitSetting 7 b_mode_:" + std::to_string(c.expected) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Values, ConversionTest, testing::ValuesIn(kConversions), ByName());

// --- Absent, null and misplaced keys ------------------------------------

struct Unset {
    const char* name;
    const char* settings;
};

// JsonCpp raises an error when an array or a string is indexed by a key name, so the array and
// text rows check that such settings count as absent instead of failing.
const Unset kUnset[] = {
    {"empty_object", "{}"},
    {"null_settings", "null"},
    {"array_settings", "[1, 2]"},
    {"null_app_setting", R"({"appSetting": null})"},
    {"empty_app_setting", R"({"appSetting": {}})"},
    {"array_app_setting", R"({"appSetting": [5, 1]})"},
    {"text_app_setting", R"({"appSetting": "b_mode"})"},
    {"null_keys", R"({"appSetting": {"b_mode": null, "has_df": null}})"},
    {"keys_outside_app_setting", R"({"b_mode": 5, "has_df": 0, "protocol": {"b_mode": 5}})"},
};

struct UnsetTest : Listener, testing::WithParamInterface<Unset> {};

TEST_P(UnsetTest, absentOrNullKeysShallLeaveMembersUnchangedWithoutAMessage)
{
    // Mode 0 differs from the initial 1, so a reset to the default would be noticed, and it avoids
    // the file search that would print messages.
    dev.b_mode_ = 0;
    dev.has_df = true;
    dev.VELDRANO::has_df = true;
    const Json::Value settings = json(GetParam().settings);
    int result = 0;
    const Outcome o = run([&] { result = dev.InitSetting(settings); });

    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(dev.b_mode_, 0);
    EXPECT_TRUE(dev.has_df);
    EXPECT_TRUE(dev.VELDRANO::has_df);
    // The data id is copied to the record even when the settings hold nothing usable.
    EXPECT_EQ(dev.record.data_id, 7);
}

INSTANTIATE_TEST_SUITE_P(Settings, UnsetTest, testing::ValuesIn(kUnset), ByName());

// --- Values without a text form -----------------------------------------

struct NoText {
    const char* name;
    const char* settings;
    bool has_df_stored;  // both has_df members were read before the failure
    // Tells how far the call got: 0 if it failed before the data id was copied, 7 if it failed
    // after.
    std::int32_t record_id;
};

// In the first row the failure comes at the listener's has_df, so nothing has been stored. In the
// second both has_df members and the record id are set by the time b_mode fails.
const NoText kNoText[] = {
    // The listener reads has_df first, before any level copies the data id.
    {"array_under_has_df", R"({"appSetting": {"has_df": [1], "b_mode": 5}})", false, 0},
    {"object_under_b_mode", R"({"appSetting": {"has_df": 1, "b_mode": {"v": 5}}})", true, 7},
};

struct NoTextTest : Listener, testing::WithParamInterface<NoText> {};

TEST_P(NoTextTest, aValueWithoutTextFormShallPassAJsonErrorAndKeepWhatWasStored)
{
    const NoText& c = GetParam();
    Json::Value settings = json(c.settings);
    // Both values differ from the initial 0x20 and 0x01, so a protocol layer configured despite
    // the failure would show.
    settings["protocol"] = json(R"({"ver": 33, "adr": 9})");
    const Outcome o = run([&] { dev.InitSetting(settings); });

    EXPECT_EQ(error_of(o), Error::kJson);
    // The "InitSetting" line contains the converted mode, so it is not printed when that
    // conversion fails.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(dev.has_df, c.has_df_stored);
    EXPECT_EQ(dev.VELDRANO::has_df, c.has_df_stored);
    EXPECT_EQ(dev.record.data_id, c.record_id);
    EXPECT_EQ(dev.b_mode_, 1);
    // The protocol layer is not configured when an exception passes.
    EXPECT_EQ(standin::state_of(dev).ver, 0x20);
    EXPECT_EQ(standin::state_of(dev).adr, 0x01);
}

INSTANTIATE_TEST_SUITE_P(Values, NoTextTest, testing::ValuesIn(kNoText), ByName());

// --- The chain of the three levels and the protocol layer ---------------

const char* const kMode5Settings = R"({
    "appSetting": {"b_mode": "5", "has_df": 1},
    "protocol": {"ver": "0x21", "adr": 5},
    "thresholdSetting": {"t": {"ID": "601120101", "SignalName": "temp",
                               "UpValue": 30, "UpReconverValue": 28, "UpAlarmLevel": 2}}
})";

TEST_F(Listener, initSettingShallConfigureEveryLevelAndReturnTheProtocolsResult)
{
    int result = 0;
    const Outcome o = run([&] { result = dev.InitSetting(json(kMode5Settings)); });

    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(o.out, "InitSetting 7 b_mode_:5\n");
    EXPECT_TRUE(dev.has_df);
    EXPECT_TRUE(dev.VELDRANO::has_df);
    EXPECT_EQ(dev.b_mode_, 5);
    EXPECT_EQ(dev.record.data_id, 7);
    EXPECT_EQ(dev.up_thresholds.size(), 1u);
    // The settings give ver as the text "0x21", which is read as hexadecimal.
    EXPECT_EQ(standin::state_of(dev).ver, 0x21);
    EXPECT_EQ(standin::state_of(dev).adr, 5);
}

TEST_F(Listener, protocolLayerShallBeConfiguredAfterThePluginsOwnKeysAndTables)
{
    // The host's layer refuses this VER; everything the plug-in does comes
    // before, so it is all in place when the host's error passes.
    Json::Value settings = json(kMode5Settings);
    settings["protocol"]["ver"] = "zz";
    const Outcome o = run([&] { dev.InitSetting(settings); });

    // Rethrown and matched by type here, since error_of would report this exception merely as
    // kOther.
    EXPECT_THROW(std::rethrow_exception(o.error), std::invalid_argument);
    EXPECT_EQ(o.out, "InitSetting 7 b_mode_:5\n");
    EXPECT_TRUE(dev.has_df);
    EXPECT_TRUE(dev.VELDRANO::has_df);
    EXPECT_EQ(dev.b_mode_, 5);
    EXPECT_EQ(dev.up_thresholds.count("temp"), 1u);
}

TEST_F(Listener, laterCallShallKeepMembersOfAbsentKeysAndCopyTheNewDataId)
{
    // Sets up the state that the second call must keep; its own outcome is covered by an earlier
    // test.
    run([&] { dev.InitSetting(json(kMode5Settings)); });
    // Four different bytes, so that a wrong byte order in the record would be visible.
    dev.data_id = 0x01020304;
    int result = 0;
    const Outcome o = run([&] { result = dev.InitSetting(json("{}")); });

    EXPECT_EQ(result, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(dev.b_mode_, 5);
    EXPECT_TRUE(dev.has_df);
    EXPECT_TRUE(dev.VELDRANO::has_df);
    EXPECT_EQ(standin::state_of(dev).ver, 0x21);
    // Bytes 0 to 3 hold the data id little-endian; the rest stays zero.
    VELDRANO_t expected{};
    const unsigned char id[4] = {0x04, 0x03, 0x02, 0x01};
    // Writing raw bytes into a zeroed record checks the layout itself, without going through field
    // names. The comparison then covers the full size of the struct.
    std::memcpy(&expected, id, sizeof id);
    EXPECT_EQ(std::memcmp(&dev.record, &expected, sizeof expected), 0);
    // Mode 5 empties its tables at every call.
    EXPECT_TRUE(dev.up_thresholds.empty());
}

TEST(VeldranoSettings, pollingDriverShallReadItsHasDfAndPrintTheDataIdUnsigned)
{
    VELDRANO dev;
    dev.data_id = -1;
    int result = 0;
    // The text "2" counts as true because it is not zero. Mode 0 searches for no file, so the test
    // needs no working directory and expects a single output line.
    const Outcome o = run(
        [&] { result = dev.InitSetting(json(R"({"appSetting": {"has_df": "2", "b_mode": 0}})")); });

    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(o.out, "InitSetting 4294967295 b_mode_:0\n");
    EXPECT_TRUE(dev.has_df);
    EXPECT_EQ(dev.b_mode_, 0);
    // The message shows the id as unsigned, while the record keeps it signed.
    EXPECT_EQ(dev.record.data_id, -1);
}

}  // namespace
