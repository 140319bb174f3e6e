// SPDX-License-Identifier: MIT
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config_support.h"
#include "host/standin/device_state.h"
#include "support/device_fixture.h"

namespace {

/** A listener with data id 7 in mode 1, in a working directory of its own. */
struct SearchTest : DeviceTest<Orvane_Kel_VELDRANO> {
    // Built before the test body runs, so the relative ./ini paths used by the test and by the
    // device lead to the same private directory.
    TempWorkDir dir;
};

// An INI file that names itself in its one [AI] entry.
std::string ini_naming(const std::string& path)
{
    // The path comes back as the id of the signal "from", which tells a test which file was
    // actually read. The [ALARM] section has to be there, because reading fails with a bad path
    // error without it.
    return "[AI]\nfrom=" + path + ",name\n[ALARM]\na=b\n";
}

// The order is the search order and the tests depend on it: ./ini before ./ini/orvane, within a
// folder the data id before the device type, and .yaml before .ini for the same stem.
const std::vector<std::string> kCandidates = {
    "./ini/7.yaml",
    "./ini/7.ini",
    "./ini/orvane_kel_veldrano.yaml",
    "./ini/orvane_kel_veldrano.ini",
    "./ini/orvane/7.yaml",
    "./ini/orvane/7.ini",
    "./ini/orvane/orvane_kel_veldrano.yaml",
    "./ini/orvane/orvane_kel_veldrano.ini",
};

// Expects a path of at least four characters; for a shorter one the subtraction would wrap and
// substr would throw.
bool is_ini(const std::string& path)
{
    return path.substr(path.size() - 4) == ".ini";
}

// The parameter is an index into kCandidates.
struct CandidateTest : SearchTest, testing::WithParamInterface<std::size_t> {};

TEST_P(CandidateTest, searchShallTakeTheFirstExistingCandidate)
{
    // This candidate and every one after it exist.
    const std::size_t first = GetParam();
    // Leaving the later candidates in place makes the order matter. For first = 2 the six files
    // from index 2 to 7 exist, and ./ini/orvane_kel_veldrano.yaml must win over the other five.
    for (std::size_t k = first; k < kCandidates.size(); ++k)
        TempWorkDir::write(kCandidates[k],
                           is_ini(kCandidates[k]) ? ini_naming(kCandidates[k]) : "");
    const std::string& chosen = kCandidates[first];
    int result = 0;
    // Without appSetting the mode stays 1, which searches for a file, and no "InitSetting" line is
    // printed. The adr value shows that the protocol layer is still configured afterwards.
    const Outcome o = run([&] { result = dev.InitSetting(json(R"({"protocol": {"adr": 9}})")); });

    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(standin::state_of(dev).adr, 9);
    if (is_ini(chosen)) {
        EXPECT_EQ(o.out, "parse ini/yaml filename:" + chosen +
                             "\nAI 7\nfirst:from second:" + chosen + " name:name\n");
        EXPECT_EQ(dev.ai_signals, (SignalTable{{"from", {chosen, "name"}}}));
        EXPECT_EQ(dev.alarm_signals, (StringTable{{"a", "b"}}));
    } else {
        // A .yaml file is found but not read.
        EXPECT_EQ(o.out, "parse ini/yaml filename:" + chosen + "\nAI 7\n");
        EXPECT_TRUE(dev.ai_signals.empty());
        EXPECT_TRUE(dev.alarm_signals.empty());
    }
}

// The end of the range is exclusive and must be kept equal to the number of entries in
// kCandidates.
INSTANTIATE_TEST_SUITE_P(Candidates, CandidateTest, testing::Range<std::size_t>(0, 8),
                         [](const testing::TestParamInfo<std::size_t>& p) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the path goes through test_name once its leading "./" is
                             // cut off. The position in front is counted from 1.
                             return "try" + std::to_string(p.param + 1) + "_" +
                                    test_name(kCandidates[p.param].substr(2));
                         });

TEST_F(SearchTest, missingSettingsFileShallBeReportedAndTouchNoTable)
{
    // Both files are near misses: one carries another data id, the other the polling driver's
    // device type, and neither is a candidate for this listener.
    TempWorkDir::write("./ini/orvane/8.ini", ini_naming("8"));
    TempWorkDir::write("./ini/veldrano.ini", ini_naming("veldrano"));
    // An entry set beforehand shows that the table is neither cleared nor dumped when no file is
    // found: the expected output has no "AI 7" line.
    dev.ai_signals["kept"] = {"601120101001", "kept"};
    int result = 0;
    const Outcome o = run([&] { result = dev.InitSetting(json(R"({"protocol": {"adr": 9}})")); });

    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(o.out,
              "data_id:7 model:orvane_kel_veldrano b ini not found\n"
              "parse ini/yaml filename:\n");
    EXPECT_EQ(dev.ai_signals, (SignalTable{{"kept", {"601120101001", "kept"}}}));
    EXPECT_TRUE(dev.alarm_signals.empty());
    EXPECT_EQ(standin::state_of(dev).adr, 9);
}

TEST_F(SearchTest, negativeDataIdShallBeSearchedAsItsUnsignedValue)
{
    // As an unsigned 32-bit number -1 is 4294967295, which appears both in the messages and in the
    // file name searched for. The record still receives the signed value.
    dev.data_id = -1;
    // Naming b_mode, even with the value it already has, is what makes the "InitSetting" line
    // appear.
    const Json::Value settings = json(R"({"appSetting": {"b_mode": 1}})");
    const Outcome before = run([&] { dev.InitSetting(settings); });
    // A file added between calls is found by the next call.
    TempWorkDir::write("./ini/4294967295.yaml", "");
    const Outcome after = run([&] { dev.InitSetting(settings); });

    EXPECT_EQ(before.out,
              "InitSetting 4294967295 b_mode_:1\n"
              "data_id:4294967295 model:orvane_kel_veldrano b ini not found\n"
              "parse ini/yaml filename:\n");
    EXPECT_EQ(after.out,
              "InitSetting 4294967295 b_mode_:1\n"
              "parse ini/yaml filename:./ini/4294967295.yaml\n"
              "AI 4294967295\n");
    EXPECT_EQ(dev.record.data_id, -1);
}

TEST_F(SearchTest, yamlFileShallDumpWhatTheSignalTableHeldBefore)
{
    TempWorkDir::write("./ini/7.yaml", "AI:\n  t: 601120102001,ignored\n");
    // An .ini file that would load is present too, but the .yaml candidate comes first and ends
    // the search.
    TempWorkDir::write("./ini/7.ini", ini_naming("./ini/7.ini"));
    // The dump after the search prints the whole table, not just what was read, so this older
    // entry appears although the chosen file contributed nothing.
    dev.ai_signals["old"] = {"601120101001", "Return air temperature"};
    const Outcome o = run([&] { dev.InitSetting(json("{}")); });

    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(o.out,
              "parse ini/yaml filename:./ini/7.yaml\n"
              "AI 7\n"
              "first:old second:601120101001 name:Return air temperature\n");
    EXPECT_EQ(dev.ai_signals.size(), 1u);
}

TEST(PollingDriverSearch, pollingDriverShallSearchUnderItsOwnDeviceType)
{
    // A plain TEST has no fixture to supply the working directory, so it is created here, ahead of
    // the first search.
    TempWorkDir dir;
    // Named after the listener's type, so the polling driver must pass over it in the first call.
    TempWorkDir::write("./ini/orvane_kel_veldrano.ini", ini_naming("listener"));
    VELDRANO dev;
    dev.data_id = 7;
    const Outcome missing = run([&] { dev.InitSetting(json("{}")); });
    // Added between the two calls; the second one finds it because every call searches anew.
    TempWorkDir::write("./ini/orvane/veldrano.ini", ini_naming("driver"));
    const Outcome found = run([&] { dev.InitSetting(json("{}")); });

    EXPECT_EQ(missing.out, "data_id:7 model:veldrano b ini not found\nparse ini/yaml filename:\n");
    EXPECT_EQ(found.out,
              "parse ini/yaml filename:./ini/orvane/veldrano.ini\n"
              "AI 7\nfirst:from second:driver name:name\n");
}

TEST_F(SearchTest, modesThreeAndFiveShallSearchNoFile)
{
    // Mode 1 would pick this file up, so the empty signal table at the end shows that these modes
    // do not look for it.
    TempWorkDir::write("./ini/7.ini", ini_naming("./ini/7.ini"));
    // Set directly because the empty settings leave the mode as it is.
    dev.b_mode_ = 3;
    const Outcome mode3 = run([&] { dev.InitSetting(json("{}")); });
    dev.b_mode_ = 5;
    const Outcome mode5 = run([&] { dev.InitSetting(json("{}")); });

    EXPECT_EQ(mode3.out, "here 1\n");
    EXPECT_EQ(mode5.out, "");
    EXPECT_TRUE(dev.ai_signals.empty());
}

TEST_F(SearchTest, candidateThatCannotBeReadShallBeChosenAndFailInTheIniReader)
{
    // A folder passes the existence test but cannot be read as a file.
    std::filesystem::create_directories("./ini/7.ini");
    // A readable later candidate shows that there is no fallback: once a path has been chosen, its
    // read error ends the call.
    TempWorkDir::write("./ini/orvane_kel_veldrano.ini", ini_naming("next"));
    const Outcome o = run([&] { dev.InitSetting(json(R"({"protocol": {"adr": 9}})")); });

    EXPECT_EQ(error_of(o), Error::kIni);
    EXPECT_EQ(o.out, "parse ini/yaml filename:./ini/7.ini\n");
    EXPECT_TRUE(dev.ai_signals.empty());
    // The exception leaves InitSetting before the protocol layer is configured, so adr keeps its
    // initial 1 instead of becoming 9.
    EXPECT_EQ(standin::state_of(dev).adr, 1);
}

// --- Reading the INI file --------------------------------------------------

struct IniCase {
    const char* name;
    const char* content;
    // The contents expected after the call, in error cases as well, where a table may already have
    // been filled.
    SignalTable ai;
    StringTable alarms;
    Error error;
};

// An [AI] value is split at its first comma, and without one the whole text serves as both id and
// name. An [ALARM] value keeps just the part before its first comma, so "x,y,z" gives "x". The
// reader trims blanks around a key and its whole value, but not around the comma, hence
// "601120101001 " and " Temp". Syntax errors and duplicates leave both tables empty because
// parsing comes first. [AI] is copied before [ALARM] is looked up, so a file without [ALARM] still
// fills the signal table.
const std::vector<IniCase> kIniCases = {
    {"signal_ids_and_names",
     "[AI]\n"
     "supply_air_temp=601120102001,Supply air temperature\n"
     "return_air_temp=601120101001,Return air temperature\n"
     "[ALARM]\n"
     "601130101001=High return air temperature,2\n",
     {{"return_air_temp", {"601120101001", "Return air temperature"}},
      {"supply_air_temp", {"601120102001", "Supply air temperature"}}},
     {{"601130101001", "High return air temperature"}},
     Error::kNone},
    {"value_without_comma",
     "[AI]\nt=601120101001\n[ALARM]\na=Fan fault\n",
     {{"t", {"601120101001", "601120101001"}}},
     {{"a", "Fan fault"}},
     Error::kNone},
    {"value_with_two_commas",
     "[AI]\nt=601120101001,Temperature, return side\n[ALARM]\na=x,y,z\n",
     {{"t", {"601120101001", "Temperature, return side"}}},
     {{"a", "x"}},
     Error::kNone},
    {"empty_values", "[AI]\nt=\n[ALARM]\na=\n", {{"t", {"", ""}}}, {{"a", ""}}, Error::kNone},
    {"other_sections_comments_and_blanks",
     "top=1\n; comment\n[OTHER]\nx=1,2\n[AI]\n  t  =  601120101001 , Temp  \n# comment\n"
     "[ALARM]\n a = b \n",
     {{"t", {"601120101001 ", " Temp"}}},
     {{"a", "b"}},
     Error::kNone},
    {"duplicate_key",
     "[AI]\nt=601120101001,a\nt=601120102001,b\n[ALARM]\na=b\n",
     {},
     {},
     Error::kIni},
    {"duplicate_section",
     "[AI]\nt=601120101001,a\n[ALARM]\na=b\n[AI]\nu=601120102001,b\n",
     {},
     {},
     Error::kIni},
    {"line_without_equals_sign", "[AI]\nt 601120101001\n[ALARM]\na=b\n", {}, {}, Error::kIni},
    {"unmatched_bracket", "[AI\nt=601120101001,a\n", {}, {}, Error::kIni},
    {"missing_alarm_section",
     "[AI]\nt=601120101001,Temp\n",
     {{"t", {"601120101001", "Temp"}}},
     {},
     Error::kBadPath},
    // The INI reader drops a section without keys.
    {"empty_alarm_section",
     "[AI]\nt=601120101001,Temp\n[ALARM]\n",
     {{"t", {"601120101001", "Temp"}}},
     {},
     Error::kBadPath},
    {"missing_ai_section", "[ALARM]\na=b\n", {}, {}, Error::kBadPath},
    {"lower_case_section_names", "[ai]\nt=601120101001,a\n[alarm]\na=b\n", {}, {}, Error::kBadPath},
};

struct IniTest : SearchTest, testing::WithParamInterface<IniCase> {};

TEST_P(IniTest, iniFileShallFillTheSignalTablesOrPassTheReadersError)
{
    const IniCase& c = GetParam();
    TempWorkDir::write("./ini/7.ini", c.content);
    const Outcome o = run([&] { dev.InitSetting(json(R"({"protocol": {"adr": 9}})")); });

    EXPECT_EQ(error_of(o), c.error);
    EXPECT_EQ(dev.ai_signals, c.ai);
    EXPECT_EQ(dev.alarm_signals, c.alarms);
    // The file name is printed before the file is parsed, so this line is expected even when
    // reading fails; the dump follows only on success.
    std::string expected = "parse ini/yaml filename:./ini/7.ini\n";
    if (c.error == Error::kNone) {
        expected += "AI 7\n";
        // c.ai has the same type as the device's table, so iterating it gives the order of the
        // dump, not that of the file.
        for (const auto& [key, signal] : c.ai)
            expected +=
                "first:" + key + " second:" + signal.first + " name:" + signal.second + "\n";
    }
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(standin::state_of(dev).adr, c.error == Error::kNone ? 9 : 1);
}

INSTANTIATE_TEST_SUITE_P(Files, IniTest, testing::ValuesIn(kIniCases), ByName());

TEST_F(SearchTest, laterReadShallAddAndReplaceEntriesAndNeverEmptyTheTables)
{
    // The file below names "t" and "a" but not "gone", so one entry of each table is replaced and
    // the other has to survive.
    dev.ai_signals = {{"gone", {"601120109001", "Gone"}}, {"t", {"601120101001", "Old"}}};
    dev.alarm_signals = {{"gone", "Gone"}, {"a", "Old"}};
    TempWorkDir::write("./ini/7.ini", "[AI]\nt=601120101001,New\n[ALARM]\na=New\n");
    const Outcome o = run([&] { dev.InitSetting(json("{}")); });

    EXPECT_EQ(error_of(o), Error::kNone);
    EXPECT_EQ(dev.ai_signals,
              (SignalTable{{"gone", {"601120109001", "Gone"}}, {"t", {"601120101001", "New"}}}));
    EXPECT_EQ(dev.alarm_signals, (StringTable{{"a", "New"}, {"gone", "Gone"}}));
    // The dump includes "gone", which came from before this read.
    EXPECT_EQ(o.out,
              "parse ini/yaml filename:./ini/7.ini\nAI 7\n"
              "first:gone second:601120109001 name:Gone\n"
              "first:t second:601120101001 name:New\n");
}

}  // namespace
