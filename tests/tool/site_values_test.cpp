// SPDX-License-Identifier: MIT
// Site files: the names of a unit's analog values, read, refused and shown.
#include <string>

#include <gtest/gtest.h>

#include "tool_runner.h"
#include "tools/errors.h"
#include "tools/sim_unit.h"
#include "tools/site.h"
#include "tools/transports/pty_pair.h"

namespace {

using tooltest::json_lines;
using tooltest::of_kind;

// Builds a site of one listening line with one unit at address 1. The values text goes in as it
// stands, so a test can pass any JSON, even one that is not a list.
std::string site_with_values(const std::string& port, const std::string& values)
{
    return "{\"lines\": [{\"port\": \"" + port +
           "\", \"role\": \"listen\", \"units\": [{\"adr\": 1, \"values\": " + values + "}]}]}";
}

TEST(SiteValues, areReadWithTheirUnitAndScale)
{
    tooltest::TempDir dir;
    const auto site = tool::SiteSpec::load(dir.write(
        "site.json", site_with_values("/dev/ttyS0",
                                      "[{\"index\": 0, \"name\": \"return air temperature\", "
                                      "\"unit\": \"°C\", \"scale\": 0.1}, "
                                      "{\"index\": 17, \"name\": \"fan\"}]")));
    const tool::ValueNames& v = site.lines.at(0).units.at(0).values;
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].index, 0u);
    EXPECT_EQ(v[0].name, "return air temperature");
    EXPECT_EQ(v[0].unit, "°C");
    EXPECT_DOUBLE_EQ(v[0].scale, 0.1);
    EXPECT_EQ(v[1].index, 17u);
    // Unit and scale may be left out: the unit is then empty and the scale 1, which leaves the raw
    // value unchanged.
    EXPECT_EQ(v[1].unit, "");
    EXPECT_DOUBLE_EQ(v[1].scale, 1);
}

// Each case must be refused with BadInput whose message gives the file, the full path of the key
// and the reason, so the user can find the place in a long site file.
TEST(SiteValues, badOnesNameTheirKey)
{
    tooltest::TempDir dir;
    const std::string k = "lines[0].units[0].values";
    // The values text and the message expected for it. Index 18 is just past the last of the 18
    // analog values, and a scale of 0 is refused like a text.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"index\": 0}", k + ": not a list"},
        {"[3]", k + "[0]: not an object"},
        {"[{\"name\": \"a\"}]", k + "[0].index: missing"},
        {"[{\"index\": 18, \"name\": \"a\"}]", k + "[0].index: not a whole number from 0 to 17"},
        {"[{\"index\": 1.5, \"name\": \"a\"}]", k + "[0].index: not a whole number"},
        {"[{\"index\": 0}]", k + "[0].name: missing"},
        {"[{\"index\": 0, \"name\": \"a\\tb\"}]", k + "[0].name: holds a control character"},
        {"[{\"index\": 0, \"name\": \"a\", \"unit\": 5}]", k + "[0].unit: not a text"},
        {"[{\"index\": 0, \"name\": \"a\", \"scale\": \"0.1\"}]", k + "[0].scale: not a number"},
        {"[{\"index\": 0, \"name\": \"a\", \"scale\": 0}]", k + "[0].scale: not a number"},
        {"[{\"index\": 0, \"name\": \"a\", \"sacle\": 2}]",
         k + "[0].sacle: unknown key; did you mean scale?"},
        {"[{\"index\": 2, \"name\": \"a\"}, {\"index\": 2, \"name\": \"b\"}]",
         k + "[1].index: 2 is named twice"},
    };
    for (const auto& [values, message] : cases) {
        const std::string file = dir.write("site.json", site_with_values("/dev/ttyS0", values));
        try {
            tool::SiteSpec::load(file);
            // Reached only when load() accepts the file; the failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << values << " was taken";
        } catch (const tool::BadInput& e) {
            EXPECT_NE(std::string(e.what()).find(file + ": " + message), std::string::npos)
                << e.what();
        }
    }
}

TEST(SiteValues, nameTheValuesOfTheRecordEvents)
{
    tooltest::TempDir dir;
    tool::PtyPair line;
    const std::string capture =
        tooltest::read_file(std::string(VELDRANO_SOURCE_DIR) + "/examples/captures/site.cap");
    // The capture is written before the tool starts and waits in the terminal until the slave is
    // read; the pair must therefore stay alive throughout the run.
    tool::write_all(line.master(), reinterpret_cast<const unsigned char*>(capture.data()),
                    capture.size());
    const std::string site = dir.write(
        "site.json",
        site_with_values(line.slave_path(),
                         "[{\"index\": 0, \"name\": \"return air temperature\", \"unit\": "
                         "\"°C\", \"scale\": 0.1}, {\"index\": 3, \"name\": \"humidity\", "
                         "\"unit\": \"%\"}]"));
    const auto r = tooltest::run_tool({"listen", "--site", site, "--rounds", "2", "--no-db"},
                                      dir.path(), {}, 20);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto records = of_kind(json_lines(r.out), "record");
    ASSERT_EQ(records.size(), 2u) << r.out;
    for (const auto& rec : records) {
        const Json::Value& v = rec["values"];
        // Only the two named values are listed, in the order of the site file, so index 3 is found
        // at position 1.
        ASSERT_EQ(v.size(), 2u) << rec;
        EXPECT_EQ(v[0]["name"].asString(), "return air temperature");
        EXPECT_EQ(v[0]["unit"].asString(), "°C");
        // The shown value is the raw one times its scale: a raw 235 would give 23.5. The tolerance
        // allows for rounding in the printed number.
        EXPECT_NEAR(v[0]["value"].asDouble(), rec["analog"][0].asInt() * 0.1, 1e-4);
        EXPECT_EQ(v[1]["index"].asInt(), 3);
        // Humidity has no scale in the site file, so its value must equal the raw one.
        EXPECT_DOUBLE_EQ(v[1]["value"].asDouble(), rec["analog"][3].asInt());
    }
}

}  // namespace
