// SPDX-License-Identifier: MIT
// The example files that the repository carries for users load as they say.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config_support.h"
#include "host/standin/device_state.h"
#include "support/device_fixture.h"

namespace {

// Loads the example settings and INI file from the source tree through InitSetting and checks the
// tables they produce. The listener test first copies the INI file into a temporary working
// directory, under the relative path that the device searches, while the mode 5 test needs no such
// file. Examples are read relative to VELDRANO_SOURCE_DIR because the fixture replaces the working
// directory.
const std::filesystem::path kExamples = std::filesystem::path(VELDRANO_SOURCE_DIR) / "examples";

std::string read_example(const std::string& name)
{
    std::ifstream in(kExamples / name, std::ios::binary);
    // A file that cannot be opened fails the test here and yields an empty string.
    EXPECT_TRUE(in) << "missing example " << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ExampleTest : DeviceTest<Orvane_Kel_VELDRANO> {
    // This id is the 1 in the expected "InitSetting 1" and "AI 1" lines.
    ExampleTest() { dev.data_id = 1; }
    TempWorkDir dir;
};

TEST_F(ExampleTest, exampleIniFileShallFillBothSignalTablesForTheListenerSettings)
{
    TempWorkDir::write("./ini/orvane_kel_veldrano.ini",
                       read_example("ini/orvane_kel_veldrano.ini"));
    int result = 0;
    const Outcome o =
        run([&] { result = dev.InitSetting(json(read_example("settings/listener.json"))); });

    // Stops here on an error, since the at() calls below would throw on tables that were not
    // filled.
    ASSERT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(dev.b_mode_, 1);
    EXPECT_FALSE(dev.has_df);
    EXPECT_EQ(standin::state_of(dev).ver, 0x20);
    EXPECT_EQ(standin::state_of(dev).adr, 1);
    EXPECT_FALSE(dev.alarm_signals.empty());
    ASSERT_FALSE(dev.ai_signals.empty());
    // The INI value is split at its comma into the signal id and the display name.
    EXPECT_EQ(dev.ai_signals.at("return_air_temp"),
              std::make_pair(std::string("601120101001"), std::string("Return air temperature")));
    std::string expected =
        "InitSetting 1 b_mode_:1\nparse ini/yaml filename:./ini/orvane_kel_veldrano.ini\nAI 1\n";
    // Walks the loaded table itself, so the output check proves that the dump lists every entry in
    // key order, whatever signals the example contains.
    for (const auto& [key, signal] : dev.ai_signals) {
        // The value evaluation rewrites indexes 3 and 8 of the id.
        EXPECT_EQ(signal.first.size(), 12u) << key;
        expected += "first:" + key + " second:" + signal.first + " name:" + signal.second + "\n";
    }
    EXPECT_EQ(o.out, expected);
}

TEST_F(ExampleTest, exampleModeFiveSettingsShallFillTheThresholdTables)
{
    int result = 0;
    const Outcome o =
        run([&] { result = dev.InitSetting(json(read_example("settings/mode5.json"))); });

    ASSERT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(o.out, "InitSetting 1 b_mode_:5\n");
    // The braces give alarm id, limit, recovery limit, active flag and level. Entries start
    // inactive.
    EXPECT_EQ(dev.up_thresholds.at("return_air_temp"),
              (ThresholdEntry{"601120101001", 30.0f, 28.0f, false, 2}));
    EXPECT_EQ(dev.low2_thresholds.at("return_air_temp"),
              (ThresholdEntry{"601120101004", 10.0f, 12.0f, false, 2}));
    EXPECT_EQ(dev.up_thresholds.at("return_air_humidity"),
              (ThresholdEntry{"601120102001", 70.0f, 65.0f, false, 3}));
    // Two signals have first-level limits on each side, but just one has a second-level limit.
    EXPECT_EQ(dev.up_thresholds.size(), 2u);
    EXPECT_EQ(dev.up2_thresholds.size(), 1u);
    EXPECT_EQ(dev.low_thresholds.size(), 2u);
    EXPECT_EQ(dev.low2_thresholds.size(), 1u);
}

}  // namespace
