// SPDX-License-Identifier: MIT
// The tool's host services behind the device seam.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "device/record.h"
#include "host/api/serial_device.h"
#include "host/standin/history_store.h"
#include "support/full_database.h"
#include "tool_runner.h"
#include "tools/json_events.h"
#include "tools/outputs/history_sink.h"
#include "tools/outputs/outage.h"
#include "tools/site_services.h"
#include "tools/text.h"
#include "tools/text_output.h"

namespace {

/** A protocol device that counts the frames handed to it. */
class CountingDevice : public PMBusProtocol {
public:
    using PMBusProtocol::LoadFromCache;
    // An override of one LoadFromCache overload hides the base's other overloads of that name, so
    // the using-declaration above brings them back into scope.
    int LoadFromCache(const unsigned char*, int) override { return 0; }
    void RoundDone() override {}
    int process_payload() override
    {
        ++frames;
        return 1;
    }
    int frames = 0;
};

/** Site services writing to a temporary file, read back as events. */
class Services : public ::testing::Test {
protected:
    // Reads the whole file from its start on every call, so the result holds the events of the
    // test so far and not just those since the last call. Reading on to the end leaves the file
    // offset, which the stream shares with the descriptor behind out, at the end again, so later
    // events are appended.
    std::vector<Json::Value> events()
    {
        std::fflush(file);
        // Besides going back to the start this clears the end-of-file mark that an earlier call
        // left on the stream; without that a second call could read nothing.
        std::rewind(file);
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
        return tooltest::json_lines(text);
    }
    ~Services() override { std::fclose(file); }

    // Has to stay above out, whose initializer takes the descriptor from it: members are
    // initialized in the order of declaration.
    std::FILE* file = std::tmpfile();
    tool::EventOutput out{fileno(file)};
    CountingDevice dev;
};

// Five calls give two events. A point first seen inactive is no change, the active call at index
// 16 is the raise, its repeat is silent, and the inactive call at 16 is the clear. The inactive
// calls at index 13 must not clear the point at 16.
TEST_F(Services, alarmPointsRaiseAndClearPerKeyAlarmIdAndIndex)
{
    tool::SiteServices site(out, false);
    attach(dev, site);
    // Bytes 4 and 5 share key and alarm id; their index tells them apart.
    dev.CheckThresholdBool(1, "ALARM4", "602415101", "t", "b", false, 13);
    dev.CheckThresholdBool(1, "ALARM4", "602415101", "t", "c", true, 16);
    // Comes between two active calls for index 16: were the index left out of the identity, this
    // would show as a clear and the next call as a second raise.
    dev.CheckThresholdBool(1, "ALARM4", "602415101", "t", "b", false, 13);
    dev.CheckThresholdBool(1, "ALARM4", "602415101", "t", "c", true, 16);
    dev.CheckThresholdBool(1, "ALARM4", "602415101", "t", "c", false, 16);
    const auto e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]["change"].asString(), "raise");
    EXPECT_EQ(e[0]["index"].asInt(), 16);
    EXPECT_TRUE(e[0]["active"].asBool());
    EXPECT_EQ(e[0]["detail"].asString(), "c");
    EXPECT_EQ(e[1]["change"].asString(), "clear");
    EXPECT_FALSE(e[1]["active"].asBool());
}

// Builds pairs of strings that differ in one character, at each position of lengths on both sides
// of 4, 8 and 16, so that a comparison that skips some bytes is caught. The lengths add up to 82
// positions, and each is tried in the key and in the alarm id, which makes 164 cases.
TEST_F(Services, aPointAtTheIndexOfAnotherIsItsOwnWhereverItsKeyOrAlarmIdDiffers)
{
    tool::SiteServices site(out, false);
    site.add_device(dev, "line");
    attach(dev, site);
    unsigned short index = 0;
    std::size_t cases = 0;
    for (const std::size_t len : {1u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u})
        for (std::size_t at = 0; at < len; ++at)
            for (const bool in_key : {true, false}) {
                const std::string a(len, 'k');
                std::string b = a;
                b[at] = 'j';
                // A fresh index for each case keeps the points of one case apart from those of the
                // others, so each case adds exactly one raise.
                ++index;
                ++cases;
                // b shown as a's clear, and a's raise again, if b were taken for a.
                dev.CheckThresholdBool(1, a, in_key ? "1" : a, "t", "d", true, index);
                // With in_key the keys differ and the alarm id is "1" for both; otherwise both
                // have the key a and the ids differ. The point is new and inactive, so it gives no
                // event of its own.
                dev.CheckThresholdBool(1, in_key ? b : a, in_key ? "1" : b, "t", "d", false, index);
                dev.CheckThresholdBool(1, a, in_key ? "1" : a, "t", "d", true, index);
            }
    // One event a case means that just the first call of the three was reported. A mix-up would
    // add a clear and another raise, three events for that case.
    const auto e = events();
    ASSERT_EQ(e.size(), cases);
    for (const auto& v : e) {
        EXPECT_EQ(v["change"].asString(), "raise");
        EXPECT_EQ(v["key"].asString().find('j'), std::string::npos);
    }
}

TEST_F(Services, everyAlarmPointIsReportedWithPointsAllAndChangesAreMarked)
{
    // With true as the second argument each call gives an event, changed or not; the tests that
    // pass false see raises and clears alone.
    tool::SiteServices site(out, true);
    attach(dev, site);
    dev.CheckThresholdBool(1, "ALARM0", "602415101", "t", "d", false, 1);
    dev.CheckThresholdBool(1, "ALARM0", "602415101", "t", "d", true, 1);
    dev.CheckThresholdBool(1, "ALARM0", "602415101", "t", "d", true, 1);
    const auto e = events();
    ASSERT_EQ(e.size(), 3u);
    // The first sight of an inactive point is reported without a change member, and so is the
    // repeated active call below: the member marks just the step from one state to the other.
    EXPECT_FALSE(e[0].isMember("change"));
    EXPECT_EQ(e[1]["change"].asString(), "raise");
    EXPECT_FALSE(e[2].isMember("change"));
    EXPECT_EQ(e[0]["event"].asString(), "alarm_point");
    EXPECT_EQ(e[0]["level"].asInt(), 1);
}

TEST_F(Services, anAnalogReportRuleLandsInAoSettingsAndKeepsTheReportState)
{
    tool::SiteServices site(out, false);
    attach(dev, site);
    // A reference into the device's own table, so the expectations below see what SetAOAlarmRule
    // writes there. The last value and time are set first to show that a rule leaves them as they
    // were.
    auto& s = dev.ao_settings["601630A01001"];
    s.last_value = 21.5f;
    s.last_time = 1000;
    Json::Value rule(Json::objectValue);
    // The members come in mixed JSON types on purpose: a switch may be a boolean, a number or the
    // text "false", and an amount may be a number or text such as "2.5".
    rule["signal_id"] = "601630A01001";
    rule["step_on"] = true;
    rule["step"] = "2.5";
    rule["percent_on"] = 1;
    rule["percent"] = 10;
    rule["period_on"] = "false";
    rule["period_minutes"] = 15;
    dev.SetAOAlarmRule("601630A01001", rule);
    EXPECT_TRUE(s.step_on);
    EXPECT_FLOAT_EQ(s.step, 2.5f);
    EXPECT_TRUE(s.percent_on);
    EXPECT_FLOAT_EQ(s.percent, 10.f);
    EXPECT_FALSE(s.period_on);
    EXPECT_FLOAT_EQ(s.period_minutes, 15.f);
    EXPECT_FLOAT_EQ(s.last_value, 21.5f);
    EXPECT_EQ(s.last_time, 1000u);

    // A later rule changes only what it carries; unreadable members are ignored.
    Json::Value more(Json::objectValue);
    more["step"] = 3;
    // Text that is no number: percent keeps the 10 of the first rule, while the step in the same
    // rule still changes from 2.5 to 3.
    more["percent"] = "ten";
    dev.SetAOAlarmRule("601630A01001", more);
    EXPECT_TRUE(s.step_on);
    EXPECT_FLOAT_EQ(s.step, 3.f);
    EXPECT_FLOAT_EQ(s.percent, 10.f);
}

// Follows one round through the services: SendSP hands the record over, CheckAOReport adds a
// report, and both are held until SaveDeviceHistory closes the round. Here there is no history
// set, yet that call is still what releases the events. The batch threshold check returns false
// and adds no event.
TEST_F(Services, analogReportsAndRecordsBecomeEvents)
{
    tool::SiteServices site(out, false);
    attach(dev, site);
    dev.data_id = -7;
    VELDRANO_t rec{};
    rec.analog[0] = -2;
    rec.stamp[0] = 0x07;
    rec.stamp[1] = 0xEA;
    dev.SendSP(5145, reinterpret_cast<const unsigned char*>(&rec), sizeof rec, false);
    dev.CheckAOReport("601120101001", 23.5f);
    EXPECT_FALSE(dev.DoBatchCheckThreshold({rule_value{"601120101001", "t", 40.f, 1}}));
    // A round's events come out once its history row is stored.
    EXPECT_TRUE(events().empty());
    dev.SaveDeviceHistory(reinterpret_cast<const unsigned char*>(&rec), sizeof rec);
    const auto e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]["event"].asString(), "record");
    EXPECT_EQ(e[0]["data_id"].asInt(), -7);
    EXPECT_EQ(e[0]["analog"][0].asInt(), -2);
    EXPECT_EQ(e[0]["stamp"].asString(), "07ea0000000000");
    // The hex text has two digits a byte, so offset 8 is byte 4 of the record, where analog[0]
    // lies. Its -2 is 0xFFFE in 16 bits, stored low byte first as fe ff.
    EXPECT_EQ(e[0]["hex"].asString().substr(8, 4), "feff");
    EXPECT_EQ(site.rounds(), 1u);
    EXPECT_EQ(e[1]["event"].asString(), "ao_report");
    EXPECT_EQ(e[1]["signal_id"].asString(), "601120101001");
    EXPECT_DOUBLE_EQ(e[1]["value"].asDouble(), 23.5);
}

// A sink added later hears the units' value names in the order the units
// came, whatever their places in memory.
TEST_F(Services, aSinkAddedLaterHearsTheValueNamesInTheOrderTheUnitsCame)
{
    struct Names : tool::EventSink {
        void on_value_names(std::int32_t data_id, const tool::ValueNames&) override
        {
            ids.push_back(data_id);
        }
        std::vector<std::int32_t> ids;
    } names;
    tool::SiteServices site(out, false);
    CountingDevice units[3];
    // The highest address first, then the lowest, then the middle one.
    for (const int k : {2, 0, 1}) {
        units[k].data_id = 10 + k;
        site.add_device(units[k], "hall A", {});
        site.set_values(units[k], {{0, "supply air", "°C", 0.1}});
    }
    site.add_sink(names);
    EXPECT_EQ(names.ids, (std::vector<std::int32_t>{12, 10, 11}));
}

// Cuts one frame after its seventh byte and calls Reset between the two pieces. The frame can be
// completed and counted just if Reset leaves the received bytes in place; if it dropped them, the
// rest would have no start and frames would stay 0.
TEST_F(Services, resetKeepsTheBytesReceived)
{
    tool::SiteServices site(out, false);
    attach(dev, site);
    const std::string frame = "~200160420000FDB1\r";
    std::string first = frame.substr(0, 7), rest = frame.substr(7);
    dev.process(reinterpret_cast<unsigned char*>(first.data()),
                static_cast<unsigned int>(first.size()));
    dev.Reset();
    dev.process(reinterpret_cast<unsigned char*>(rest.data()),
                static_cast<unsigned int>(rest.size()));
    EXPECT_EQ(dev.frames, 1);
}

}  // namespace

namespace {

/** Site services with a history and a clock the test moves. */
class GroupCommit : public Services {
protected:
    void SetUp() override
    {
        site.set_history(&history);
        // The lambda reads now on each call, so a test moves the services' time simply by adding
        // to that member, without sleeping.
        site.set_clock([this] { return now; });
        // A batch is committed at its third row, or by the first round that comes once 50 ms have
        // passed.
        site.set_group_commit({3, std::chrono::milliseconds(50)});
        attach(dev, site);
    }
    // One whole round as the device makes it: the record is handed over first and then stored,
    // both with the same bytes. The number n goes into analog[0], so that a test can tell which
    // round an event or a row came from.
    void round(std::uint8_t n)
    {
        VELDRANO_t rec{};
        rec.analog[0] = n;
        dev.SendSP(5145, reinterpret_cast<const unsigned char*>(&rec), sizeof rec, false);
        dev.SaveDeviceHistory(reinterpret_cast<const unsigned char*>(&rec), sizeof rec);
    }
    std::size_t shown() { return events().size(); }

    // The order of these members matters: the store opens its file inside dir, the sink refers to
    // the store, and site holds a pointer to the sink. As destruction runs backwards, site goes
    // before what it points to.
    tooltest::TempDir dir;
    HistoryStore store{dir.file("h.db")};
    tool::HistorySink history{store};
    tool::SiteServices site{out, false};
    tool::SiteServices::Clock::time_point now{std::chrono::seconds(100)};
};

TEST_F(GroupCommit, rowsAreCommittedByCountOrByTimeAndEventsShownOnlyOnceCommitted)
{
    // A round after a quiet spell (a live line) is committed and shown at once.
    round(1);
    EXPECT_EQ(store.staged(), 0u);
    EXPECT_EQ(shown(), 1u);
    // Rounds close together wait for their batch.
    now += std::chrono::milliseconds(10);
    round(2);
    round(3);
    // Two rows are below the limit of three and no time bound has passed, so both wait: the store
    // still counts just the first round's row, and their events are not in the file yet.
    EXPECT_EQ(site.held_records(), 2u);
    EXPECT_EQ(store.count(), 1u);
    EXPECT_EQ(shown(), 1u);
    // The third row of the batch fills it.
    round(4);
    EXPECT_EQ(store.staged(), 0u);
    // Rounds 2, 3 and 4 appear together, which with round 1 makes four events.
    EXPECT_EQ(shown(), 4u);
    // One row, then the time bound passes: the next commits both.
    now += std::chrono::milliseconds(10);
    round(5);
    EXPECT_EQ(shown(), 4u);
    // Moving the clock commits nothing by itself. It is the next round that finds the 50 ms gone,
    // and its own row goes into the same commit as the waiting one.
    now += std::chrono::milliseconds(50);
    round(6);
    EXPECT_EQ(store.staged(), 0u);
    EXPECT_EQ(shown(), 6u);
    EXPECT_EQ(store.count(), 6u);
}

// The second record goes straight to SaveDeviceHistory with no SendSP before it. It must end up in
// the store as a row, but there is no record event to show for it.
TEST_F(GroupCommit, aRowTheDeviceStoresWithoutHandingItOverIsStoredAndNotShown)
{
    round(1);
    VELDRANO_t rec{};
    rec.analog[0] = 9;
    dev.SaveDeviceHistory(reinterpret_cast<const unsigned char*>(&rec), sizeof rec);
    // The clock has not moved since round 1, so the second row is still in an open batch; without
    // this commit it would not be among the rows read back.
    site.commit();
    EXPECT_EQ(shown(), 1u);
    const std::vector<HistoryRow> rows = store.rows();
    ASSERT_EQ(rows.size(), 2u);
    const auto analog0 = [&](const HistoryRow& r) {
        VELDRANO_t got{};
        EXPECT_EQ(r.record.size(), sizeof got);
        // Copies at most the size of the struct, so a row of the wrong length fails the
        // expectation above without reading or writing past either buffer.
        std::memcpy(&got, r.record.data(), std::min(sizeof got, r.record.size()));
        return got.analog[0];
    };
    EXPECT_EQ(analog0(rows[0]), 1);
    EXPECT_EQ(analog0(rows[1]), 9);
    // SaveDeviceHistory is given no data type, yet the row is expected under 5145, the type that
    // the round before it was handed over with.
    EXPECT_EQ(rows[1].data_type, 5145);
}

// Keeps the output in the order things happened: the alarm point joins the open batch behind the
// second record, and the summary, which belongs to no round, must first push that batch out.
// Otherwise the summary would come ahead of events older than itself.
TEST_F(GroupCommit, theOpenBatchIsCommittedAndShownBeforeAnEventOutsideTheRounds)
{
    round(1);
    now += std::chrono::milliseconds(1);
    round(2);
    dev.CheckThresholdBool(1, "ALARM0", "602415101", "t", "d", true, 1);
    // Still just the first round: a raise gets no way past the batch, although it is an event of
    // another kind than a record.
    EXPECT_EQ(shown(), 1u);
    site.emit(tool::SummaryEvent{});
    const auto e = events();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[1]["event"].asString(), "record");
    EXPECT_EQ(e[1]["analog"][0].asInt(), 2);
    EXPECT_EQ(e[2]["event"].asString(), "alarm_point");
    EXPECT_EQ(e[3]["event"].asString(), "summary");
    EXPECT_EQ(store.count(), 2u);
}

// A record's values are scaled once, as its batch is committed, with the
// names as they are then; the slots of a batch reused by the next carry
// their own record's values, not those of the one before.
TEST_F(GroupCommit, eachRecordCarriesItsValuesScaledByTheNamesAsItsBatchIsCommitted)
{
    struct Values : tool::EventSink {
        void on_record(const tool::RecordEvent& e) override
        {
            std::vector<std::pair<std::string, double>> v;
            for (const tool::NamedValue& x : e.named()) v.emplace_back(x.name->name, x.value);
            seen.push_back(v);
        }
        std::vector<std::vector<std::pair<std::string, double>>> seen;
    } sink;
    site.set_values(dev, {{0, "supply air", "°C", 0.1}, {1, "fan", "", 2}});
    site.add_sink(sink);
    round(1);  // a batch of its own
    now += std::chrono::milliseconds(10);
    round(2);
    round(3);
    round(4);  // a batch of three
    site.set_values(dev, {{0, "supply air", "K", -1}});
    now += std::chrono::milliseconds(60);
    round(5);  // in the slot round 2 had, with the new names
    site.commit();
    using V = std::vector<std::pair<std::string, double>>;
    const std::vector<V> want = {{{"supply air", 0.1}, {"fan", 0}},
                                 {{"supply air", 0.2}, {"fan", 0}},
                                 {{"supply air", 0.3}, {"fan", 0}},
                                 {{"supply air", 0.4}, {"fan", 0}},
                                 {{"supply air", -5}}};
    ASSERT_EQ(sink.seen.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(sink.seen[k].size(), want[k].size()) << "record " << k + 1;
        for (std::size_t i = 0; i < want[k].size(); ++i) {
            EXPECT_EQ(sink.seen[k][i].first, want[k][i].first) << "record " << k + 1;
            EXPECT_DOUBLE_EQ(sink.seen[k][i].second, want[k][i].second) << "record " << k + 1;
        }
    }
    // A record of another length, and one of a unit the services were not
    // told the names of, carry none.
    tool::RecordEvent odd;
    const tool::ValueNames names = {{0, "supply air", "°C", 0.1}};
    odd.values = &names;
    odd.bytes.assign(20, 1);
    EXPECT_TRUE(odd.named().empty());
    odd.values = nullptr;
    odd.bytes.assign(sizeof(VELDRANO_t), 1);
    odd.scale();
    EXPECT_TRUE(odd.named().empty());
}

TEST(Outage, aFailureIsSaidAsItStartsAndAsItEndsAndTriedAgainAfter1sDoublingTo30s)
{
    using namespace std::chrono;
    using tool::Outage;
    struct Step {
        int at_s;          // on the test's clock
        const char* what;  // the failure's message; null: the try worked
        bool said;         // a failure to be said
        int retry_at_s;    // the next try; -1 when working
        int lasted_s;      // the outage ended now, after so long; -1 for none
    };
    // Each failure sets the next try 1, 2, 4, 8 and 16 s later, then 30 s instead of 32, and 30 s
    // again. A new message at 61 is said within the same outage, but "full" at 91 is not, having
    // been said already. Success at 121 ends an outage of 121 s; the success at 122 ends nothing.
    // The failure at 130 starts a new outage, so it is said again and waits 1 s.
    const Step steps[] = {
        {0, "full", true, 1, -1},      {1, "full", false, 3, -1},    {3, "full", false, 7, -1},
        {7, "full", false, 15, -1},    {15, "full", false, 31, -1},  {31, "full", false, 61, -1},
        {61, "other", true, 91, -1},   {91, "full", false, 121, -1}, {121, nullptr, false, -1, 121},
        {122, nullptr, false, -1, -1}, {130, "full", true, 131, -1}, {131, nullptr, false, -1, 1},
    };
    Outage o;
    const Outage::Clock::time_point t0{hours(1)};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_s);
        const auto now = t0 + seconds(s.at_s);
        // Every step falls on the time the one before it set or later, so this also shows that a
        // try is due at exactly retry_at, while a millisecond earlier it is not.
        EXPECT_TRUE(o.due(now));
        if (s.what != nullptr) {
            EXPECT_EQ(o.failed(now, s.what), s.said);
            EXPECT_TRUE(o.failing());
            EXPECT_EQ(o.retry_at(), t0 + seconds(s.retry_at_s));
            EXPECT_FALSE(o.due(o.retry_at() - milliseconds(1))) << "no try before the back-off";
        } else {
            // Holds a duration just when this success ended an outage; a success after a success
            // gives an empty optional, which the table writes as -1.
            const auto lasted = o.worked(now);
            EXPECT_EQ(lasted.has_value(), s.lasted_s >= 0);
            if (lasted) {
                EXPECT_EQ(tool::Outage::seconds(*lasted), std::to_string(s.lasted_s) + ".0");
            }
            EXPECT_FALSE(o.failing());
        }
    }
}

/** Site services over a history whose database fills up and has room
 *  again, on a clock the test moves; standard error kept. */
class FullHistory : public Services {
protected:
    void SetUp() override
    {
        site.set_history(&history);
        site.set_clock([this] { return now; });
        // The sink has a clock of its own, set to the same now, since the length of the outage it
        // reports is compared with exact numbers below.
        history.set_clock([this] { return now; });
        attach(dev, site);
        // The tool writes its lines to descriptor 2 in one write each.
        saved_err_ = ::dup(2);
        // Descriptor 2 belongs to the whole process, so from here to TearDown everything written
        // to standard error lands in this file, and a copy of the old descriptor is kept to put
        // back.
        const int fd = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Runs before the members are destroyed, so whatever their destructors may write goes to the
    // real standard error again.
    void TearDown() override
    {
        ::dup2(saved_err_, 2);
        ::close(saved_err_);
    }
    // One round a second, each its own batch.
    void rounds(int n)
    {
        for (int i = 0; i < n; ++i) {
            now += std::chrono::seconds(1);
            VELDRANO_t rec{};
            // made_ counts on over all calls, so each record of a test has its own number. The 127
            // rounds made below fit in a byte; from 256 on the numbers would repeat.
            rec.analog[0] = static_cast<std::uint8_t>(++made_);
            dev.SendSP(5145, reinterpret_cast<const unsigned char*>(&rec), sizeof rec, false);
            dev.SaveDeviceHistory(reinterpret_cast<const unsigned char*>(&rec), sizeof rec);
        }
    }
    // Reads the file anew from the start, so like events() it gives all lines written so far.
    std::vector<std::string> said() const
    {
        std::vector<std::string> lines;
        std::ifstream in(dir.file("stderr"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    FullDatabase full;  // before the store: its connection is kept
    tooltest::TempDir dir;
    HistoryStore store{dir.file("h.db")};
    tool::HistorySink history{store};
    tool::SiteServices site{out, false};
    tool::SiteServices::Clock::time_point now{std::chrono::hours(1)};
    int made_ = 0;

private:
    int saved_err_ = -1;
};

TEST_F(FullHistory, isSaidOnceAsItFillsAndOnceAsItStoresAgainWithTheRecordsNotStored)
{
    // Checks that the helper has hold of the store's connection before anything relies on it; fill
    // and make_room below are expected to act on that database.
    ASSERT_EQ(full.connections(), 1u);
    rounds(1);
    full.fill();
    // The rows go on into the room the last page has, then none is stored.
    rounds(60);
    const std::size_t kept = store.count();
    // Guards the rest of the test: if all 61 rows had found room, there would be no outage to
    // report, and the differences below would be zero.
    ASSERT_LT(kept, 61u);
    EXPECT_EQ(events().size(), 61u) << "every record is shown";
    EXPECT_EQ(history.not_stored(), 61u - kept);
    const std::string db = dir.file("h.db");
    ASSERT_EQ(said(),
              std::vector<std::string>{"veldrano-host: history: " + db +
                                       ": cannot store a record: database or disk is full"});

    // Room again: the next round is stored, and the end of it said with the
    // time from the first round not stored (round kept + 1, kept s after the first).
    full.make_room();
    // These 9 s and the one that rounds adds put the next round 70 s after the first. Round kept +
    // 1, the first one lost, came kept seconds after the first, hence 70 - kept: with 5 rows kept,
    // the line says 65.0 s and 56 records.
    now += std::chrono::seconds(9);
    rounds(1);
    EXPECT_EQ(store.count(), kept + 1);
    ASSERT_EQ(said().size(), 2u);
    EXPECT_EQ(said()[1], "veldrano-host: history: " + db + ": storing again after " +
                             std::to_string(70 - kept) + ".0 s, " + std::to_string(61 - kept) +
                             " records not stored");
    rounds(5);
    EXPECT_EQ(said().size(), 2u);

    // Full again: said again, and the records not stored counted on.
    full.fill();
    rounds(60);
    ASSERT_EQ(said().size(), 3u);
    EXPECT_EQ(said()[2], said()[0]);
    // The count runs over both outages. There were 1 + 60 + 1 + 5 + 60 = 127 rounds, so whatever
    // is not a row in the store must have been counted as not stored.
    EXPECT_EQ(history.not_stored(), 127u - store.count()) << "one row a round";
    EXPECT_TRUE(history.failed());
    EXPECT_EQ(events().size(), 127u);
}

// Makes each event twice, once as text appended to got by RecordWriter and once as a Json::Value
// written through EventOutput, and compares the two streams byte for byte at the end. Each append
// therefore needs its matching write, in the same order.
TEST(RecordWriter, writesTheRecordAndAlarmEventsByteForByteAsJsoncppDoes)
{
    std::FILE* file = std::tmpfile();
    std::string expected;
    {
        tool::EventOutput out(fileno(file));
        VELDRANO_t rec{};
        // Gives the bytes varied values, high and low: 250 for the first, then 287 cut to 31, then
        // 68, and so on.
        for (std::size_t i = 0; i < sizeof rec; ++i)
            reinterpret_cast<unsigned char*>(&rec)[i] = static_cast<unsigned char>(37 * i + 250);
        const auto* p = reinterpret_cast<const unsigned char*>(&rec);
        tool::RecordWriter w;
        std::string got;
        // Takes the whole record and then its first 5 bytes alone, so a record cut short must come
        // out the same from both sides too.
        for (const std::size_t n : {sizeof rec, std::size_t{5}}) {
            w.append(got, 5145, -3, "/dev/ttyS1", p, n);
            Json::Value e = tool::record_event(5145, -3, p, n);
            e["line"] = "/dev/ttyS1";
            out.write(e);
        }
        // A stamp that is a date, and named values with fractions, whole
        // numbers, large and tiny scales and text beyond ASCII.
        const unsigned char stamp[7] = {0x07, 0xEA, 12, 18, 11, 30, 26};
        // p points at rec itself, so the events below see the new stamp without p being set again.
        std::memcpy(rec.stamp, stamp, sizeof stamp);
        const tool::ValueNames names = {{0, "return air temperature", "°C", 0.1},
                                        {3, "湿度", "%", 1},
                                        {17, "x", "", 1e-9},
                                        {5, "big", "V", 123456.789},
                                        {2, "third", "", 1.0 / 3}};
        // The line is empty here, and the event it is compared with has no line member: an empty
        // line must leave the member out and not write an empty text.
        w.append(got, 5145, 7, "", p, sizeof rec, &names);
        out.write(tool::record_event(5145, 7, p, sizeof rec, &names));
        // The cast gives both elements the type const char*; a bare nullptr beside the literal
        // would leave the list without one type to deduce. A null change has to leave the member
        // out.
        for (const char* change : {"raise", static_cast<const char*>(nullptr)}) {
            ASSERT_TRUE(w.alarm_point(got, 2, "ALARM4", "602415101", "输入\"电源\"\\故障",
                                      "A相/上限", false, 13, change, -3, "/dev/ttyS1"));
            Json::Value v(Json::objectValue);
            v["event"] = "alarm_point";
            v["level"] = 2;
            v["key"] = "ALARM4";
            v["alarm_id"] = "602415101";
            v["text"] = "输入\"电源\"\\故障";
            v["detail"] = "A相/上限";
            v["active"] = false;
            v["index"] = 13u;
            v["data_id"] = -3;
            v["line"] = "/dev/ttyS1";
            if (change != nullptr) v["change"] = change;
            out.write(v);
        }
        // jsoncpp's escapes of control characters are left to it.
        EXPECT_FALSE(w.alarm_point(got, 1, "K", "1", "a\tb", "", true, 0, nullptr, 1, "x"));
        out.flush();
        expected = got;
    }
    std::rewind(file);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    std::fclose(file);
    EXPECT_EQ(expected, text);
    EXPECT_NE(text.find("\"time\":\"2026-12-18T11:30:26\""), std::string::npos) << text;
    // Comes from the records written before the real stamp was copied in, whose bytes make no
    // date.
    EXPECT_NE(text.find("\"time\":null"), std::string::npos) << text;
}

TEST(RecordTime, isTheStampAsLocalTimeAndNullWhenItIsNoDate)
{
    const unsigned char good[7] = {0x07, 0xE9, 1, 2, 3, 4, 5};
    EXPECT_EQ(tool::stamp_time(good), "2025-01-02T03:04:05");
    const unsigned char early[7] = {0x00, 0x07, 12, 31, 23, 59, 59};
    // The year is two bytes, high byte first, and is padded to four digits: 0x0007 gives 0007,
    // while 0xFFFF below gives the five digits of 65535.
    EXPECT_EQ(tool::stamp_time(early), "0007-12-31T23:59:59");
    const unsigned char late[7] = {0xFF, 0xFF, 10, 20, 10, 0, 9};
    EXPECT_EQ(tool::stamp_time(late), "65535-10-20T10:00:09");
    for (const int at : {2, 3, 4, 5, 6}) {
        unsigned char bad[7];
        std::memcpy(bad, good, 7);
        // Breaks one field at a time. Month and day are spoiled with 0, which hours, minutes and
        // seconds allow, so those get 60, which is past the end of each.
        bad[at] = at <= 3 ? 0 : 60;
        EXPECT_EQ(tool::stamp_time(bad), "") << at;
    }
}

}  // namespace

namespace {

// counts gives the repeats since it was last called and starts them from zero, but keeps the set
// of lines already shown. A line without new repeats is not mentioned: b came once in the first
// period and so is missing there.
TEST(LineCollapser, countsTheRepeatsOfAPeriodAndStartsAgain)
{
    tool::LineCollapser c;
    EXPECT_EQ(c.feed("a\na\na\nb\n", 8), "a\nb\n");
    EXPECT_EQ(c.counts(" in the last minute"),
              "(the plug-in's line \"a\" came 2 more times in the last minute)\n");
    // A known line is still held back; only the new repeats are counted.
    EXPECT_EQ(c.feed("a\nb\n", 4), "");
    EXPECT_EQ(c.counts(),
              "(the plug-in's line \"a\" came once more)\n"
              "(the plug-in's line \"b\" came once more)\n");
    EXPECT_EQ(c.counts(), "");
}

TEST(LineCollapser, showsEachDistinctLineOnceAndCountsItsRepeatsAtTheEnd)
{
    tool::LineCollapser c;
    std::string shown;
    // Rounds of two lines, fed in pieces that split lines.
    const std::string rounds = "rvSize is 0\nP:x\nrvSize is 0\nP:x\nrvSize is 0\nP:y\n";
    // The 48 bytes go in by fives, so the last piece has just 3; without the minimum the feed
    // would read past the end of the text.
    for (std::size_t i = 0; i < rounds.size(); i += 5)
        shown += c.feed(rounds.data() + i, std::min<std::size_t>(5, rounds.size() - i));
    EXPECT_EQ(shown, "rvSize is 0\nP:x\nP:y\n");
    shown += c.feed("par", 3);
    // The text "par" never got its newline, so it is still held back; finish gives it out with a
    // newline added, ahead of the counts.
    EXPECT_EQ(c.finish(),
              "par\n(the plug-in's line \"rvSize is 0\" came 2 more times)\n"
              "(the plug-in's line \"P:x\" came once more)\n");
}

TEST(TextFormatter, showsControlResultsAndNamedValuesAsLines)
{
    tool::AlarmBoard board;
    tool::TextFormatter f(board);
    tool::ControlEvent c;
    c.code = 311;
    c.has_out = true;
    c.out = 1;
    c.data_id = 7;
    c.read_back = true;
    c.answered = true;
    c.rtn = 6;
    f.on_control(c);
    EXPECT_EQ(f.take(),
              "set parameter, read back (311), data id 7: result 0, out 1; the "
              "unit refused it: RTN 0x06 (invalid data)\n");
    // rtn still holds 6 from before, but without an answer it means nothing and must not appear in
    // the line.
    c.answered = false;
    f.on_control(c);
    EXPECT_EQ(
        f.take(),
        "set parameter, read back (311), data id 7: result 0, out 1; no answer from the unit\n");

    VELDRANO_t rec{};
    rec.analog[0] = 245;
    const unsigned char stamp[7] = {0x07, 0xEA, 12, 18, 11, 30, 26};
    std::memcpy(rec.stamp, stamp, sizeof stamp);
    const tool::ValueNames names = {{0, "return air temperature", "°C", 0.1}, {1, "fan", "", 1}};
    tool::RecordEvent r;
    r.data_type = 5145;
    r.data_id = 7;
    const auto* p = reinterpret_cast<const unsigned char*>(&rec);
    r.bytes.assign(p, p + sizeof rec);
    // A pointer and not a copy, so names has to outlive the use of r. With its scale of 0.1 the
    // raw 245 is shown as 24.5 °C.
    r.values = &names;
    f.on_record(r);
    // A point of the unit after its record is shown in the record's block
    // and its raise after it; one of another unit on its own.
    tool::AlarmPointEvent a;
    a.data_id = 7;
    a.key = "ALARM4";
    a.alarm_id = "602415101";
    a.text = "filter";
    a.active = true;
    a.index = 13;
    a.change = tool::AlarmPointEvent::Change::kRaise;
    // As the services hand a point over: found on the board, shown, then
    // to the sinks.
    const auto hand_over = [&] {
        // An output of find that is not needed here. The point it returns is on the same board
        // that the formatter was made with, which is how the record's block can list the active
        // alarms.
        bool fresh = false;
        a.point = &board.find(nullptr, a.data_id, a.key, a.alarm_id, 13, fresh);
        board.shown(a);
        f.on_alarm_point(a);
    };
    hand_over();
    // Same key, alarm id and index, but another unit: it gets a point of its own, and its raise
    // must stay out of the list in the block of data id 7.
    a.data_id = 8;
    hand_over();
    f.batch_end();
    const std::string text = f.take();
    // A search from the end that may start at position 0 alone, so it tells whether the text
    // begins with this block instead of looking for it further on.
    EXPECT_EQ(text.rfind("2026-12-18 11:30:26  data id 7\n  return air temperature  24.5 °C\n"
                         "  fan                     0.0\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("  alarms  active:\n    filter (ALARM4 602415101, index 13)\n"
                        "  raise  filter (ALARM4 602415101, index 13, level 0), data id 7\n"
                        "  raise  filter (ALARM4 602415101, index 13, level 0), data id 8\n"),
              std::string::npos)
        << text;
}

}  // namespace

namespace {

TEST(TextReport, theHistoryLineCountsTheRecordsNotStoredOnlyWhenThereAreAny)
{
    tool::SummaryEvent s;
    s.has_history = true;
    s.history.rows = 4;
    s.history.bytes = 8192;
    const auto last_line = [&] {
        const std::string t = tool::text_report(s);
        // Starts the search before the final newline, so it finds the one that ends the line
        // above. If there were none, npos + 1 wraps to 0 and the whole text is taken.
        return t.substr(t.rfind('\n', t.size() - 2) + 1);
    };
    EXPECT_EQ(last_line(), "history: 4 rows, 8192 bytes, 0 pruned\n");
    // A single lost record is enough to change the line: the count is added, with the exit status
    // that goes with it, while at zero neither is mentioned.
    s.history.not_stored = 3;
    EXPECT_EQ(last_line(),
              "history: 4 rows, 8192 bytes, 0 pruned, 3 records not stored (exit status 1)\n");
}

}  // namespace
