// SPDX-License-Identifier: MIT
// Site and settings files with a mistake: refused by check and by a run in
// the same words; and repeated options, the later one winning.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/param_names.h"
#include "tool_runner.h"
#include "tools/known_keys.h"
#include "tools/transports/pty_pair.h"

namespace {

using tooltest::run_tool;

// Each row pairs a typed key with the known key it should lead to; an empty second string means
// that no suggestion may be made.
TEST(NearestKey, isTheKeyMeantWhenCloseAndNothingOtherwise)
{
    const tool::KeyList known = {"port", "name", "baud_rate", "role", "units", "data_id", "values"};
    // The rows mark out how far a typed key may stray. "baudrate" lacks one character of
    // "baud_rate", "Baud_Rate" differs in the case of two letters, and "nmae" has two neighbours
    // swapped. "nm" needs two insertions to become "name", which is too much for so short a key.
    const std::pair<const char*, const char*> cases[] = {
        {"data-id", "data_id"},
        {"Baud_Rate", "baud_rate"},
        {"baudrate", "baud_rate"},
        {"nmae", "name"},
        {"vaules", "values"},
        {"unit", "units"},
        {"baud_rat", "baud_rate"},
        {"prt", "port"},
        {"nm", ""},  // a short key: one edit at most
        {"xyzzy", ""},
        {"colour", ""},
        {"", ""},
    };
    // Streaming the key names the failing row, and EXPECT lets the later rows run after a failure.
    for (const auto& [key, meant] : cases) EXPECT_EQ(tool::nearest_key(key, known), meant) << key;
}

// One mistake and the line that must report it. Whether site is empty decides which commands are
// run. The message carries no line end, since the test adds it.
struct BadFile {
    const char* name;
    std::string site;      // a site file (site.json); empty: none
    std::string settings;  // s.json; with a site, the file its units may name
    std::string message;   // after "veldrano-host: <folder>/"
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadFile. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const BadFile& c, std::ostream* os)
{
    *os << c.name;
}

// Splices extra members into a site of one line with one unit. Each fragment follows an existing
// member, so it must start with a comma: a unit_keys of `, "data-id": 7` gives `{"adr": 1,
// "data-id": 7}`. With both arguments empty the JSON is still well formed. The single line and
// unit are why the expected paths begin with lines[0] and units[0].
std::string site_with(const std::string& line_keys, const std::string& unit_keys)
{
    return R"({"lines": [{"port": "/dev/ttyX0", "role": "listen")" + line_keys +
           R"(, "units": [{"adr": 1)" + unit_keys + "}]}]}";
}

// Holds no state of its own; the name ties the one test body to both instantiations below, Typos
// and Settings.
class RefusedFile : public ::testing::TestWithParam<BadFile> {};

// check and a run read the file through the one validator: exit status 2
// and the same line, naming the file and the key.
TEST_P(RefusedFile, byCheckAndByARunInTheSameWords)
{
    const BadFile& c = GetParam();
    tooltest::TempDir dir;
    // Written for a site as well, because a unit may name s.json as its settings.
    if (!c.settings.empty()) dir.write("s.json", c.settings);
    std::vector<std::vector<std::string>> runs;
    if (c.site.empty()) {
        // The test creates no /dev/ttyX0, yet listen must complain about the file. The settings
        // therefore have to be checked before a missing port can end the run.
        runs = {{"check", "--settings", "s.json"},
                {"replay", "-", "--settings", "s.json"},
                {"listen", "--port", "/dev/ttyX0", "--settings", "s.json", "--no-db"}};
    } else {
        dir.write("site.json", c.site);
        // poll is given a line whose role is listen, and the mistake in the file must still be
        // what it reports.
        runs = {{"check", "--site", "site.json"},
                {"listen", "--site", "site.json", "--no-db"},
                {"poll", "--site", "site.json", "--no-db"}};
    }
    // The commands are given bare file names, but the message must show the folder too. The line
    // end belongs to the match, so words added after the message make the test fail.
    const std::string expected = "veldrano-host: " + dir.path() + "/" + c.message + "\n";
    for (const auto& args : runs) {
        const auto r = run_tool(args, dir.path());
        // A run that timed out has no meaningful status or output, so the case stops here.
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
        // A search rather than a comparison, so other lines on standard error are tolerated.
        EXPECT_NE(r.err.find(expected), std::string::npos) << args[0] << ": " << r.err;
        // No record event may come out: the refusal has to precede any decoding.
        EXPECT_EQ(r.out.find("\"record\""), std::string::npos) << args[0];
    }
}

// Mistakes reached through a site file. A key near a known one gets a suggestion, while "colour"
// is near none and gets the list of allowed keys. In settingsFileOfASite the site itself is well
// formed, so the message must name s.json, where the mistake is.
INSTANTIATE_TEST_SUITE_P(
    Typos, RefusedFile,
    ::testing::Values(
        BadFile{"dataIdWithADash", site_with("", R"(, "data-id": 7)"), "",
                "site.json: lines[0].units[0].data-id: unknown key; did you mean data_id?"},
        BadFile{"baudRateWithoutUnderscore", site_with(R"(, "baudrate": 19200)", ""), "",
                "site.json: lines[0].baudrate: unknown key; did you mean baud_rate?"},
        BadFile{"lineNameMisspelt", site_with(R"(, "nmae": "hall A")", ""), "",
                "site.json: lines[0].nmae: unknown key; did you mean name?"},
        BadFile{"valuesMisspelt", site_with("", R"(, "vaules": [])"), "",
                "site.json: lines[0].units[0].vaules: unknown key; did you mean values?"},
        BadFile{"unknownKeyFarFromAnyKnown", site_with("", R"(, "colour": "red")"), "",
                "site.json: lines[0].units[0].colour: unknown key (adr, data_id, settings, "
                "workdir, values)"},
        BadFile{"topLevelOfASite", R"({"name": "x", "line": []})", "",
                "site.json: line: unknown key; did you mean lines?"},
        BadFile{"settingsInASite", site_with("", R"(, "settings": {"appSetting": {"b_mod": 1}})"),
                "",
                "site.json: lines[0].units[0].settings.appSetting.b_mod: unknown key; did you "
                "mean b_mode?"},
        BadFile{"settingsFileOfASite", site_with("", R"(, "settings": "s.json")"),
                R"({"protocol": {"drop_ehco": true}})",
                "s.json: protocol.drop_ehco: unknown key; did you mean drop_echo?"}),
    ByName());

// The site is empty throughout, so these cases take the --settings commands. They cover wrong
// values as well as wrong keys: 300 exceeds 255, and "0x1G" stops being hex at the G.
// UpReconverValue is the spelling the tool knows, so it must stay as it is here unless the known
// key changes too.
INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedFile,
    ::testing::Values(
        BadFile{"addressOutsideAByte", "", R"({"protocol": {"adr": 300}})",
                "s.json: protocol.adr: not a byte number (0..255, e.g. 1 or \"0x01\"): 300"},
        BadFile{"versionNotHex", "", R"({"protocol": {"ver": "0x1G"}})",
                "s.json: protocol.ver: not a byte number (0..255, e.g. 1 or \"0x01\"): 0x1G"},
        BadFile{"protocolNotAnObject", "", R"({"protocol": [1]})",
                "s.json: protocol: not an object (of ver, adr, baud_rate, drop_echo)"},
        BadFile{
            "baudRateNotALineSpeed", "", R"({"protocol": {"baud_rate": 7}})",
            "s.json: protocol.baud_rate: not a baud rate: 7; use one of 1200, 2400, 4800, 9600, "
            "19200, 38400, 57600, 115200"},
        BadFile{"dropEchoNotABoolean", "", R"({"protocol": {"drop_echo": "yes"}})",
                "s.json: protocol.drop_echo: not true or false"},
        BadFile{"protocolMisspelt", "", R"({"protcol": {"adr": 1}})",
                "s.json: protcol: unknown key; did you mean protocol?"},
        BadFile{"appSettingKeyMisspelt", "", R"({"appSetting": {"hasdf": 1}})",
                "s.json: appSetting.hasdf: unknown key; did you mean has_df?"},
        BadFile{
            "thresholdKeyMisspelt", "",
            R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"1": {"UpRecoverValue": 3}}})",
            "s.json: thresholdSetting.1.UpRecoverValue: unknown key; did you mean "
            "UpReconverValue?"}),
    ByName());

TEST(CheckSite, reportsEachUnitInItsFolderWithItsDataId)
{
    tooltest::TempDir dir;
    // The file is found from the unit's workdir and data id: "units" and 101 lead to
    // units/ini/101.ini.
    dir.write("units/ini/101.ini", "[AI]\na=601120101001,A\n[ALARM]\n601130101001=High,2\n");
    dir.write("s.json", R"({"appSetting": {"b_mode": 1, "has_df": true}})");
    // The second unit leaves out data_id and writes its settings inline. The report must then use
    // its address, 2, as the data id and name site.json as the source of the settings.
    dir.write("site.json", R"({"name": "north",
        "lines": [{"port": "/dev/ttyX0", "name": "hall A", "role": "listen",
                   "units": [{"adr": 1, "data_id": 101, "settings": "s.json", "workdir": "units"},
                             {"adr": 2, "settings": {"appSetting": {"b_mode": 2}}}]}]})");
    const auto r = run_tool({"check", "--site", "site.json"}, dir.path());
    // Not the 2 of a refused file: the report is still printed, together with the has_df warning.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // One unbroken string, so the order of the units and of the lines within each is fixed, and
    // nothing may come between them. No baud rate is given in the site, hence 9600.
    EXPECT_NE(r.out.find("line hall A: /dev/ttyX0, listen, 9600 baud\n"
                         "unit at address 1, data id 101\n"
                         "settings: " +
                         dir.file("s.json") +
                         "\nmode 1, has_df 0\n"
                         "INI file: " +
                         dir.file("units/ini/101.ini") +
                         "\n  [AI]: 1 signals\n  [ALARM]: 1 alarm texts\n"
                         "unit at address 2, data id 2\n"
                         "settings: " +
                         dir.file("site.json") + "\nmode 2, has_df 0\n"),
              std::string::npos)
        << r.out;
    // Searched for separately, which leaves the place of the warning in the output open.
    EXPECT_NE(
        r.out.find("warning: " + dir.file("s.json") + ": appSetting.has_df: true is read as 0"),
        std::string::npos)
        << r.out;
}

TEST(CheckExamples, everySettingsAndSiteFileInExamplesPasses)
{
    const std::string examples = std::string(VELDRANO_SOURCE_DIR) + "/examples";
    int files = 0;
    for (const char* folder : {"settings", "sites"})
        for (const auto& f : std::filesystem::directory_iterator(examples + "/" + folder)) {
            if (f.path().extension() != ".json") continue;
            ++files;
            // The second letter tells the folders apart: 'e' in "settings", 'i' in "sites". A
            // further folder would need a clearer test than this.
            const auto r = run_tool({"check", folder[1] == 'e' ? "--settings" : "--site",
                                     f.path().string(), "--workdir", examples});
            EXPECT_EQ(r.status, 0) << f.path() << "\n" << r.out << r.err;
        }
    // Without a minimum count, folders holding no .json files would let the test pass with nothing
    // checked.
    EXPECT_GE(files, 3);
}

// The README: a later option overrides an earlier one, for every option
// that takes one value.
struct Repeated {
    const char* name;
    std::vector<std::string> args;  // PTY: a pseudo-terminal nobody answers on
    int status;
    std::string output;  // part of standard output or error
};

void PrintTo(const Repeated& c, std::ostream* os)
{
    *os << c.name;
}

class RepeatedOption : public ::testing::TestWithParam<Repeated> {};

TEST_P(RepeatedOption, theLaterOneWins)
{
    const Repeated& c = GetParam();
    tooltest::TempDir dir;
    dir.write("good.json", "{}");
    dir.write("bad.json", "{\"protcol\": {}}");
    // Must outlive run_tool, since the tool opens its slave end. It is made for every case, also
    // those that do not use it.
    tool::PtyPair line;
    std::vector<std::string> args;
    // The slave path is known only once the pair exists, so the parameters carry the word PTY and
    // it is replaced here.
    for (const std::string& a : c.args) args.push_back(a == "PTY" ? line.slave_path() : a);
    const auto r = run_tool(args, dir.path());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The sign of the winning value may be on either stream, so both are searched as one text.
    EXPECT_NE((r.out + r.err).find(c.output), std::string::npos) << r.out << r.err;
}

const std::string kCapture = std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.cap";

INSTANTIATE_TEST_SUITE_P(
    Options, RepeatedOption,
    ::testing::Values(
        Repeated{"pollTimeout",
                 {"poll", "--port", "PTY", "--no-db", "--timeout", "30", "--timeout", "1"},
                 1,
                 "no complete round in 1 s"},
        Repeated{"dataId",
                 {"replay", kCapture, "--data-id", "3", "--data-id", "7"},
                 0,
                 "\"data_id\":7,"},
        Repeated{"format",
                 {"replay", kCapture, "--format", "text", "--format", "json"},
                 0,
                 "\"event\":\"record\""},
        Repeated{"checkSettings",
                 {"check", "--settings", "bad.json", "--settings", "good.json"},
                 0,
                 "good.json\n"},
        Repeated{"historyDb", {"history", "--db", "h1.db", "--db", "h2.db"}, 2, "h2.db"}),
    ByName());

}  // namespace
