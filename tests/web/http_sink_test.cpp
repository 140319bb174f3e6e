// SPDX-License-Identifier: MIT
// What --http writes of names a site file or a unit gave: the metrics' label
// values escaped as the exposition format wants, the state's JSON strings
// read back as they were; and a snapshot's rendered state its own.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tools/outputs/http_sink.h"

namespace {

using tool::HttpSink;
using tool::HttpSnapshot;

TEST(EscapeLabel, BackslashQuoteAndNewline)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"supply air", "supply air"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\n", "\\\\n"},      // a backslash and an n, not a newline
        {"\\\"", "\\\\\\\""},  // backslash, quote
        {"\n\n", "\\n\\n"},
        {"°C, tab\there", "°C, tab\there"},  // UTF-8 and other bytes as they are
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tool::escape_label(c.in), c.out) << c.in;
}

const std::string kHostile = "a\"b\\c\nd</script>";

HttpSnapshot hostile_snapshot()
{
    HttpSnapshot s;
    HttpSnapshot::Line l;
    l.name = kHostile;
    l.port = "/dev/tty\"0";
    s.lines.push_back(std::make_shared<const HttpSnapshot::Line>(l));
    HttpSnapshot::Unit u;
    u.data_id = 7;
    u.line = kHostile;
    u.has_record = true;
    u.analog[3] = 12;
    u.names = {{3, kHostile, "\\%\n", 0.5}};
    u.record_at = HttpSnapshot::SysClock::now();
    s.units.push_back(std::make_shared<const HttpSnapshot::Unit>(u));
    return s;
}

TEST(RenderMetrics, HostileNamesStayInsideTheirLabels)
{
    const std::string m = tool::render_metrics(hostile_snapshot(), HttpSnapshot::SysClock::now());
    const std::string esc = "a\\\"b\\\\c\\nd</script>";
    EXPECT_NE(m.find("veldrano_line_up{line=\"" + esc + "\",port=\"/dev/tty\\\"0\"} 1\n"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("veldrano_value{data_id=\"7\",line=\"" + esc + "\",index=\"3\",name=\"" + esc +
                     "\",unit=\"\\\\%\\n\"} 6\n"),
              std::string::npos)
        << m;
    // No name breaks a line: every line is a comment or a sample of ours.
    std::size_t at = 0;
    while (at < m.size()) {
        const std::size_t end = m.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = m.substr(at, end - at);
        EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("veldrano_", 0) == 0) << line;
        at = end + 1;
    }
}

TEST(RenderState, HostileNamesReadBackAsTheyWere)
{
    const std::string j = tool::render_state(hostile_snapshot(), HttpSnapshot::SysClock::now());
    EXPECT_EQ(j.find('\n'), std::string::npos);  // one SSE data line
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(j.c_str()).HasParseError()) << j;
    EXPECT_EQ(d["lines"][0]["name"].GetString(), kHostile);
    EXPECT_EQ(d["lines"][0]["port"].GetString(), std::string("/dev/tty\"0"));
    const auto& u = d["units"][0];
    EXPECT_EQ(u["line"].GetString(), kHostile);
    EXPECT_EQ(u["names"][0]["name"].GetString(), kHostile);
    EXPECT_EQ(u["names"][0]["unit"].GetString(), std::string("\\%\n"));
    ASSERT_TRUE(u["values"].HasMember(kHostile.c_str()));
    EXPECT_EQ(u["values"][kHostile.c_str()].GetDouble(), 6);
}

TEST(StateText, EachSnapshotRendersItsOwnState)
{
    HttpSink sink;
    sink.on_value_names(5, {{0, "before", "", 1}});
    sink.publish();
    const auto first = sink.snapshot();
    const std::string& text = first->state_text();
    EXPECT_NE(text.find("\"before\""), std::string::npos) << text;
    EXPECT_EQ(&first->state_text(), &text);  // rendered once

    sink.on_value_names(5, {{0, "after", "", 1}});
    sink.publish();
    const auto second = sink.snapshot();
    ASSERT_GT(second->version, first->version);
    EXPECT_NE(second->state_text().find("\"after\""), std::string::npos) << second->state_text();
    EXPECT_EQ(second->state_text().find("\"before\""), std::string::npos);
    EXPECT_NE(first->state_text().find("\"before\""), std::string::npos);
}

tool::AlarmPointEvent alarm(std::int32_t data_id, const std::string& key, bool active)
{
    tool::AlarmPointEvent e;
    e.data_id = data_id;
    e.key = key;
    e.alarm_id = key;
    e.text = key + " text";
    e.active = active;
    return e;
}

// A publish copies what changed since the last one and shares the rest; a
// snapshot already out keeps what it showed.
TEST(Publish, SharesWhatDidNotChange)
{
    HttpSink sink;
    sink.on_value_names(1, {{0, "one", "", 1}});
    sink.on_value_names(2, {{0, "two", "", 1}});
    sink.on_first_point(alarm(1, "a", false));
    sink.on_first_point(alarm(2, "b", false));
    sink.publish();
    const auto first = sink.snapshot();

    sink.on_value_names(2, {{0, "two again", "", 1}});
    sink.on_alarm_point(alarm(2, "b", true));
    sink.publish();
    const auto second = sink.snapshot();

    ASSERT_EQ(second->units.size(), 2u);
    EXPECT_EQ(second->units[0], first->units[0]);  // unit 1: the same piece
    EXPECT_NE(second->units[1], first->units[1]);
    EXPECT_EQ(second->units[1]->names.at(0).name, "two again");
    EXPECT_EQ(first->units[1]->names.at(0).name, "two");
    ASSERT_EQ(second->alarms.size(), 2u);
    EXPECT_EQ(second->alarms[0], first->alarms[0]);
    EXPECT_TRUE(second->alarms[1]->at(0)->active);
    EXPECT_FALSE(first->alarms[1]->at(0)->active);
    EXPECT_EQ(second->state_text().find("\"two\""), std::string::npos);
    EXPECT_NE(first->state_text().find("\"two\""), std::string::npos);
}

// A unit whose answers come late shows on the page and in the metrics
// while it lasts; a silence after it keeps both told apart.
TEST(Publish, ALateUnitIsShownUntilItIsOnTimeAgain)
{
    HttpSink sink;
    const std::string line = "hall A";
    tool::UnitHealthEvent e;
    e.change = tool::UnitHealthEvent::Change::kLate;
    e.data_id = 2;
    e.line = &line;
    e.adr = 2;
    e.late = true;
    e.late_answers = 1;
    e.late_reason = "1 answer came after the master had asked again";
    sink.on_unit_health(e);
    sink.publish();
    const auto now = HttpSnapshot::SysClock::now();
    std::string m = tool::render_metrics(*sink.snapshot(), now);
    EXPECT_NE(m.find("veldrano_unit_late{data_id=\"2\",line=\"hall A\"} 1\n"), std::string::npos)
        << m;
    EXPECT_NE(m.find("veldrano_unit_answering{data_id=\"2\",line=\"hall A\"} 1\n"),
              std::string::npos)
        << m;
    EXPECT_NE(
        sink.snapshot()->state_text().find(
            "\"late\":true,\"late_reason\":\"1 answer came after the master had asked again\""),
        std::string::npos)
        << sink.snapshot()->state_text();

    tool::UnitHealthEvent silent = e;
    silent.change = tool::UnitHealthEvent::Change::kAnswering;
    silent.answering = false;
    silent.reason = "address 2 did not answer";
    sink.on_unit_health(silent);
    e.late = false;
    e.answering = false;
    sink.on_unit_health(e);
    sink.publish();
    m = tool::render_metrics(*sink.snapshot(), now);
    EXPECT_NE(m.find("veldrano_unit_late{data_id=\"2\",line=\"hall A\"} 0\n"), std::string::npos)
        << m;
    EXPECT_NE(m.find("veldrano_unit_answering{data_id=\"2\",line=\"hall A\"} 0\n"),
              std::string::npos)
        << m;
    EXPECT_NE(sink.snapshot()->state_text().find("\"silent_reason\":\"address 2 did not answer\""),
              std::string::npos);
}

// The alarm points come out in the order first seen, also when a data id
// gets a point after another data id's.
TEST(Publish, AlarmPointsInTheOrderFirstSeen)
{
    HttpSink sink;
    for (const auto& [id, key] : std::vector<std::pair<int, std::string>>{
             {1, "a1"}, {1, "a2"}, {2, "b1"}, {1, "a3"}, {2, "b2"}, {3, "c1"}})
        sink.on_first_point(alarm(id, key, true));
    sink.on_alarm_point(alarm(1, "a1", false));
    sink.publish();
    const std::string m = tool::render_metrics(*sink.snapshot(), HttpSnapshot::SysClock::now());
    std::vector<std::string> keys;
    for (std::size_t at = m.find("key=\""); at != std::string::npos; at = m.find("key=\"", at + 1))
        keys.push_back(m.substr(at + 5, m.find('"', at + 5) - at - 5));
    EXPECT_EQ(keys, (std::vector<std::string>{"a1", "a2", "b1", "a3", "b2", "c1"}));
    EXPECT_NE(m.find("key=\"a1\",alarm_id=\"a1\",index=\"0\",text=\"a1 text\",level=\"0\"} 0\n"),
              std::string::npos)
        << m;
    const std::string j = sink.snapshot()->state_text();
    EXPECT_EQ(j.find("\"key\":\"a1\""), std::string::npos);  // cleared: not among the active
    EXPECT_LT(j.find("\"key\":\"b1\""), j.find("\"key\":\"a3\""));
}

// Readers render snapshots while the line's thread changes and publishes:
// under ThreadSanitizer, the pieces shared between snapshots race with
// nothing. Each reader sees the versions rise and every unit it was shown.
TEST(Publish, ReadersAndTheLineShareNoMutableState)
{
    HttpSink sink;
    constexpr int kPublishes = 200;
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            std::uint64_t seen = 0;
            for (int k = 0; k < kPublishes * 4 && seen < kPublishes; ++k) {
                const auto s = sink.wait_newer(seen, std::chrono::milliseconds(50));
                if (s->version < seen) ++bad;
                seen = s->version;
                const std::string m = tool::render_metrics(*s, HttpSnapshot::SysClock::now());
                const std::string& j = s->state_text();
                for (const auto& u : s->units)
                    if (j.find("\"data_id\":" + std::to_string(u->data_id)) == std::string::npos)
                        ++bad;
                if (m.empty()) ++bad;
            }
        });
    for (int k = 1; k <= kPublishes; ++k) {
        const int id = 1 + k % 8;
        sink.on_value_names(id, {{0, "v" + std::to_string(k), "", 1}});
        sink.on_alarm_point(alarm(id, "p" + std::to_string(k % 5), k % 2 == 0));
        sink.publish();
    }
    sink.wake_all();
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(sink.snapshot()->version, static_cast<std::uint64_t>(kPublishes));
}

}  // namespace
