// SPDX-License-Identifier: MIT
// veldrano-host check, and the same warnings when a run loads its settings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/param_names.h"
#include "tool_runner.h"

namespace {

using tooltest::run_tool;

// One signal and one alarm text: the nothingToWarnAbout case expects exactly these counts in the
// output, so an entry added here changes what it must expect.
const std::string kIni =
    "[AI]\nreturn_air_temp=601120101001,Return air temperature\n"
    "[ALARM]\n601130101001=High return air temperature,2\n";

// The status is 0 for nothing to warn about, 1 for warnings and 2 for settings or an INI file
// refused.
struct CheckCase {
    const char* name;
    std::string settings;
    std::string ini;  // ini/1.ini; empty: none
    int status;
    std::string output;  // part of the output
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure, not
// a dump of the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToolCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ToolCheck, warnsWhereTheDeviceReadsOtherwiseThanMeant)
{
    const CheckCase& c = GetParam();
    tooltest::TempDir dir;
    dir.write("s.json", c.settings);
    if (!c.ini.empty()) dir.write("site/ini/1.ini", c.ini);
    // Written for every case, so that site exists as the working directory even when noIniFile
    // puts no INI file in it.
    dir.write("site/.keep", "");
    const auto r = run_tool({"check", "--settings", "s.json", "--workdir", "site"}, dir.path());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Both streams are searched because the text is not always on the same one: below, warnings
    // are taken from standard output and refusals from standard error.
    EXPECT_NE((r.out + r.err).find(c.output), std::string::npos) << r.out << r.err;
    // The last "veldrano-host: " starts the refusal, so warnings printed before it are left out.
    // The text runs to the end of standard error, line break included, and the run must contain
    // all of it.
    if (c.status == 2) {
        // A run refuses the same, in the same words.
        const std::string refusal = r.err.substr(r.err.rfind("veldrano-host: "));
        const auto run =
            run_tool({"replay", "-", "--settings", "s.json", "--workdir", "site"}, dir.path(), "");
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(refusal), std::string::npos) << refusal << "\n" << run.err;
    }
    if (c.status == 1) {
        // A run with these settings warns the same on standard error.
        const std::string warning = r.out.substr(r.out.find("warning: "));
        // Only the first warning is compared, up to its line break. The run puts its program name
        // in front: "warning: x" from check must appear as "veldrano-host: warning: x".
        const std::string first = warning.substr(0, warning.find('\n'));
        const auto run =
            run_tool({"replay", "-", "--settings", "s.json", "--workdir", "site"}, dir.path(), "");
        EXPECT_NE(run.err.find("veldrano-host: " + first), std::string::npos) << run.err;
    }
}

// ByName turns each name into part of the test's name, so names must differ even after other
// characters become '_'. The has_df cases show that the type matters: boolean true is read as 0,
// but the string "2" as 1.
INSTANTIATE_TEST_SUITE_P(
    Settings, ToolCheck,
    ::testing::Values(
        CheckCase{"nothingToWarnAbout", "{\"appSetting\": {\"b_mode\": 1, \"has_df\": 0}}", kIni, 0,
                  "ini/1.ini\n  [AI]: 1 signals\n  [ALARM]: 1 alarm texts\nnothing to warn"},
        CheckCase{"noIniFile", "{}", "", 0, "INI file: none found (searched ./ini/1.yaml"},
        CheckCase{"booleanHasDf", "{\"appSetting\": {\"has_df\": true}}", kIni, 1,
                  "s.json: appSetting.has_df: true is read as 0"},
        CheckCase{"booleanMode", "{\"appSetting\": {\"b_mode\": true}}", kIni, 1,
                  "s.json: appSetting.b_mode: true is read as mode 0"},
        CheckCase{"hasDfNeitherZeroNorOne", "{\"appSetting\": {\"has_df\": \"2\"}}", kIni, 1,
                  "appSetting.has_df: \"2\" is read as 1: write 0 or 1"},
        CheckCase{"unknownMode", "{\"appSetting\": {\"b_mode\": 4}}", kIni, 1,
                  "appSetting.b_mode: 4 is read as mode 4, which the device does not know"},
        CheckCase{"unknownAppSettingKey", "{\"appSetting\": {\"hasdf\": 1}}", kIni, 2,
                  "s.json: appSetting.hasdf: unknown key; did you mean has_df?"},
        // The device's INI reader refuses both files: so does check, after
        // the warning that says why.
        CheckCase{"iniWithByteOrderMark", "{}", "\xEF\xBB\xBF" + kIni, 2,
                  "ini/1.ini: starts with a byte-order mark"},
        CheckCase{"emptyAiSection", "{}",
                  "[AI]\n; none yet\n[ALARM]\n601130101001=High return air temperature\n", 2,
                  "ini/1.ini: the [AI] section is empty"},
        CheckCase{"settingsNotJson", "{", kIni, 2, "s.json: not valid JSON"},
        CheckCase{"iniWithoutAlarm", "{}", "[AI]\na=601120101001,A\n", 2,
                  "site/ini/1.ini: no [ALARM] section"}),
    ByName());

}  // namespace
