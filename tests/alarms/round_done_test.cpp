// SPDX-License-Identifier: MIT
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/listener.h"
#include "support/recording_services.h"

namespace {

/** Whether another thread could take m at this moment. */
bool free_elsewhere(std::mutex& m)
{
    // The attempt needs a thread of its own, because calling try_lock on a std::mutex the same
    // thread already holds is undefined. The async policy rules out deferred execution, which
    // would run the lambda in the caller during get().
    return std::async(std::launch::async,
                      [&m] {
                          // A successful attempt is undone at once, so the probe leaves the mutex
                          // as it found it.
                          if (!m.try_lock()) return false;
                          m.unlock();
                          return true;
                      })
        .get();
}

/** A listener with live values: its own GenJsonData fills json_values. */
class ValuedListener : public Orvane_Kel_VELDRANO {
public:
    // Replaces json_values with the test's values at each call. Tests therefore edit values
    // between rounds; a direct change to json_values would be overwritten in the modes that call
    // this.
    void GenJsonData() override
    {
        ++gen_calls;
        mutex_free_in_gen = free_elsewhere(values_mutex);
        json_values = values;
    }
    // Counts calls to the device's own SendSP. The tests expect 0, because the round sends its
    // record through the attached services instead.
    int SendSP(int, const unsigned char*, unsigned int, bool) override
    {
        ++own_send_sp;
        return 0;
    }

    Json::Value values;
    int gen_calls = 0;
    bool mutex_free_in_gen = false;
    int own_send_sp = 0;
};

/** Recording services that also note, at every alarm call, whether the
 *  device's values_mutex is held. */
class ProbingServices : public RecordingServices {
public:
    // Probes before it forwards, so the lock state is noted as the device left it when it made the
    // call.
    void check_threshold_bool(SMDVDevice& dev, int level, const std::string& key,
                              const std::string& alarm_id, const std::string& text,
                              const std::string& detail, bool active, unsigned short index) override
    {
        probe("CheckThresholdBool");
        RecordingServices::check_threshold_bool(dev, level, key, alarm_id, text, detail, active,
                                                index);
        // Raises the flag in the middle of a round, after the device has cleared it, as a service
        // that finds a changed alarm would.
        if (raise_dirty) dev.alarm_dirty = true;
    }
    void check_threshold(SMDVDevice& dev, const rule_value& rule) override
    {
        probe("CheckThreshold");
        // Throws after the probe but before the recording, so the failed call appears in held and
        // not in calls.
        if (throw_in_threshold) throw std::runtime_error("threshold service failed");
        RecordingServices::check_threshold(dev, rule);
    }
    void check_ao_report(SMDVDevice& dev, const std::string& signal_id, float value) override
    {
        probe("CheckAOReport");
        RecordingServices::check_ao_report(dev, signal_id, value);
    }

    std::vector<std::pair<std::string, bool>> held;  // call, values_mutex held during it
    // Not owned. It must point to the device's values_mutex before the first alarm call, since
    // probe() dereferences it; the Round constructor sets it.
    std::mutex* mutex = nullptr;
    bool raise_dirty = false;
    bool throw_in_threshold = false;

private:
    // Stores the negated result: the mutex counts as held when another thread cannot take it. Each
    // probe starts a thread and waits for it.
    void probe(const char* call) { held.emplace_back(call, !free_elsewhere(*mutex)); }
};

// Builds a level 1 entry with its active state left at the default. The gap between limit and
// recover_limit is the range in which an entry keeps its state: an upper entry 30/28 or a lower
// one 10/12.
ThresholdEntry entry(const char* alarm_id, float limit, float recover_limit)
{
    ThresholdEntry e;
    e.alarm_id = alarm_id;
    e.limit = limit;
    e.recover_limit = recover_limit;
    e.level = 1;
    return e;
}

// A one-minute period with last_time left at its default, which the tests expect to be due at the
// first check whatever the value.
SMDVDevice::BAOSetting due_at_once()
{
    SMDVDevice::BAOSetting s;
    s.period_on = true;
    s.period_minutes = 1;
    return s;
}

// Joins a device with live values to services that record and probe. Tests fill the tables and
// values, run a round, then compare the recorded calls with the state left in the device.
struct Round : ::testing::Test {
    Round()
    {
        attach(dev, host);
        dev.data_id = 7;
        host.mutex = &dev.values_mutex;
    }
    // Runs one round and returns what it printed. An exception from RoundDone would leave the
    // capture open, and GoogleTest allows one stdout capture at a time, so a round expected to
    // throw is run without this helper.
    std::string round()
    {
        ::testing::internal::CaptureStdout();
        dev.RoundDone();
        return ::testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> calls_from(std::size_t first) const
    {
        return {host.calls.begin() + static_cast<std::ptrdiff_t>(first), host.calls.end()};
    }
    // Six signals, of which three can be evaluated. The ids of k_a and k_b change when rewritten,
    // and that of k_c already has 6 and 1 in the two places. k_d has 8 characters and so no ninth
    // to rewrite, k_e has no value and k_f a null one. k_z is a value without a signal.
    void configure_signals()
    {
        dev.ai_signals = {
            {"k_a", {"A12B5678C9", "回风温度"}}, {"k_b", {"123456789", "送风温度"}},
            {"k_c", {"xyz6abcd1e", "回风湿度"}}, {"k_d", {"12345678", "short id"}},
            {"k_e", {"B22B5678C9", "no value"}}, {"k_f", {"C33B5678C9", "null value"}},
        };
        dev.values["k_a"] = 21.5;
        dev.values["k_b"] = 30;
        dev.values["k_c"] = 45.25;
        dev.values["k_d"] = 7;
        dev.values["k_f"] = Json::Value();
        dev.values["k_z"] = 1;
        // Stored under the rewritten form of k_a's id. k_b gets no settings under its rewritten id
        // 123656781, so it is threshold-checked but not reported.
        dev.ao_settings["A126567819"] = due_at_once();
        dev.ao_settings["xyz6abcd1e"] = due_at_once();
        // Settings exist for the short id both as written and with its fourth character replaced,
        // so k_d would show up in the reports if it were not skipped.
        dev.ao_settings["12345678"] = due_at_once();
        dev.ao_settings["12365678"] = due_at_once();
    }
    // Gives every table an entry: z (35 over 30), a and c (5 under 10) are active, y (35 against
    // 40) and b (15 against 10) are not. The low entries are listed b before a, yet the points are
    // expected in key order.
    void configure_tables()
    {
        dev.up_thresholds = {{"z", entry("U", 30, 28)}};
        dev.up2_thresholds = {{"y", entry("U2", 40, 38)}};
        dev.low_thresholds = {{"b", entry("L-b", 10, 12)}, {"a", entry("L-a", 10, 12)}};
        dev.low2_thresholds = {{"c", entry("L2", 10, 12)}};
        dev.values["z"] = 35;
        dev.values["y"] = 35;
        dev.values["a"] = 5;
        dev.values["b"] = 15;
        dev.values["c"] = 5;
    }

    ProbingServices host;
    ValuedListener dev;
};

TEST_F(Round, modeOneWalksTheSignalsUnderTheLockWithTheRewrittenId)
{
    configure_signals();
    // Kept to show that the id is rewritten for the calls alone and the device's signal table
    // stays as configured.
    const SignalTable signals = dev.ai_signals;

    EXPECT_EQ(round(), "rvSize is 3\n");

    std::vector<std::string> expected = {"SendSP", "Reset"};
    expected.insert(expected.end(), 27, "CheckThresholdBool");
    expected.insert(expected.end(),
                    {"CheckThreshold", "CheckAOReport", "CheckThreshold", "CheckThreshold",
                     "CheckAOReport", "DoBatchCheckThreshold", "SaveDeviceHistory"});
    EXPECT_EQ(host.calls, expected);

    ASSERT_EQ(host.thresholds.size(), 3u);
    EXPECT_EQ(host.thresholds[0].signal_id, "A126567819");
    EXPECT_EQ(host.thresholds[0].signal_name, "回风温度");
    EXPECT_EQ(host.thresholds[0].value, 21.5f);
    EXPECT_EQ(host.thresholds[0].level, 1);
    EXPECT_EQ(host.thresholds[1].signal_id, "123656781");
    EXPECT_EQ(host.thresholds[1].value, 30.0f);
    EXPECT_EQ(host.thresholds[2].signal_id, "xyz6abcd1e");
    EXPECT_EQ(host.thresholds[2].value, 45.25f);
    EXPECT_EQ(host.batch_sizes, std::vector<std::size_t>{3});
    // The batch has received its three rules by now; a list that was not emptied would send them
    // again in the next round.
    EXPECT_TRUE(dev.rule_values.empty());

    // Rules are found under the rewritten id, reports go out and state stays
    // under the configured one.
    EXPECT_EQ(host.ao_reports, (std::vector<std::pair<std::string, float>>{
                                   {"A12B5678C9", 21.5f}, {"xyz6abcd1e", 45.25f}}));
    ASSERT_EQ(dev.ao_settings.count("A12B5678C9"), 1u);
    EXPECT_EQ(dev.ao_settings.at("A12B5678C9").last_value, 21.5f);
    EXPECT_EQ(dev.ao_settings.at("A126567819").last_value, 0.0f);
    // Four entries were configured and one was added for k_a. k_c adds none because its configured
    // and rewritten ids are the same.
    EXPECT_EQ(dev.ao_settings.size(), 5u);
    EXPECT_EQ(dev.ai_signals, signals);

    EXPECT_EQ(dev.gen_calls, 1);
    EXPECT_TRUE(dev.mutex_free_in_gen);
    // 27 point checks, three threshold checks and two report checks. The points come first and are
    // made without the lock; the signal walk that follows holds it throughout.
    ASSERT_EQ(host.held.size(), 32u);
    for (std::size_t i = 0; i < host.held.size(); ++i) {
        SCOPED_TRACE(host.held[i].first + " #" + std::to_string(i));
        EXPECT_EQ(host.held[i].second, i >= 27);
    }
    EXPECT_TRUE(free_elsewhere(dev.values_mutex));
    EXPECT_EQ(dev.point_seq, 28);
}

TEST_F(Round, modeFiveChecksUpUp2LowLow2UnderTheLockAndKeepsTheStates)
{
    dev.b_mode_ = 5;
    configure_tables();
    // The signals are set up as well, so the empty thresholds and ao_reports below show that this
    // mode does not walk them.
    configure_signals();

    EXPECT_EQ(round(), "rvSize is 0\n");

    EXPECT_EQ(host.calls, (std::vector<std::string>{"SendSP", "Reset", "CheckThresholdBool",
                                                    "CheckThresholdBool", "CheckThresholdBool",
                                                    "CheckThresholdBool", "CheckThresholdBool",
                                                    "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    std::vector<std::string> ids;
    std::vector<bool> active;
    for (const auto& p : host.points) {
        ids.push_back(p.alarm_id);
        active.push_back(p.active);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"U", "U2", "L-a", "L-b", "L2"}));
    EXPECT_EQ(active, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(dev.gen_calls, 1);
    EXPECT_TRUE(dev.mutex_free_in_gen);
    for (const auto& h : host.held) EXPECT_TRUE(h.second);
    EXPECT_TRUE(host.thresholds.empty());
    EXPECT_TRUE(host.ao_reports.empty());
    // The table checks do not draw on the point sequence, unlike the 27 fixed points of mode one.
    EXPECT_EQ(dev.point_seq, 1);

    // The second round tests the recovery range. 29 is below the limit 30 but above 28, and 11 is
    // above 10 but below 12, so both entries stay active; 12 reaches the recovery limit of c and
    // clears it.
    dev.values["z"] = 29;
    dev.values["a"] = 11;
    dev.values["c"] = 12;
    host.points.clear();
    round();

    ASSERT_EQ(host.points.size(), 5u);
    EXPECT_TRUE(dev.up_thresholds["z"].active);
    EXPECT_TRUE(dev.low_thresholds["a"].active);
    EXPECT_FALSE(dev.low2_thresholds["c"].active);
    // An entry that is merely being held active still names its limit of 30 in the text, not the
    // recovery limit of 28.
    EXPECT_EQ(host.points[0].detail, "当前值29高于阈值:30");
    EXPECT_TRUE(free_elsewhere(dev.values_mutex));
}

struct IdleMode : Round, ::testing::WithParamInterface<int> {};

TEST_P(IdleMode, evaluatesNothingButStillBatchesAndStores)
{
    // The tables and signals hold values that would raise alarms and reports in modes 5 and 1, so
    // the silence is due to the mode.
    dev.b_mode_ = GetParam();
    configure_tables();
    configure_signals();

    EXPECT_EQ(round(), "rvSize is 0\n");

    EXPECT_EQ(host.calls, (std::vector<std::string>{"SendSP", "Reset", "DoBatchCheckThreshold",
                                                    "SaveDeviceHistory"}));
    EXPECT_EQ(dev.gen_calls, 0);
    // The batch call is made even with nothing collected.
    EXPECT_EQ(host.batch_sizes, std::vector<std::size_t>{0});
    EXPECT_FALSE(dev.up_thresholds["z"].active);
    EXPECT_FALSE(dev.low_thresholds["a"].active);
    EXPECT_EQ(dev.ao_settings.count("A12B5678C9"), 0u);
    EXPECT_EQ(dev.point_seq, 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, IdleMode, ::testing::Values(0, 2, 3, 4));

TEST_F(Round, roundStampsTheRecordAndHandsTheSameBytesOnAndToTheHistory)
{
    dev.record.analog[0] = 1234;
    dev.record.alarms[34] = 0x5A;
    // Fills the stamp with a pattern so that a byte the round fails to write stays visible.
    std::memset(dev.record.stamp, 0xEE, sizeof dev.record.stamp);

    round();

    EXPECT_TRUE(dev.data_ready);
    EXPECT_EQ(dev.last_update, host.now);
    EXPECT_EQ(dev.own_send_sp, 0);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].data_type, 5145);
    EXPECT_FALSE(host.sent[0].flag);
    ASSERT_EQ(host.sent[0].bytes.size(), 130u);
    // The stamp is the last 7 of the 130 bytes: the year in two bytes with the high one first,
    // then month, day, hour, minute and second.
    const std::vector<unsigned char> stamp(host.sent[0].bytes.begin() + 123,
                                           host.sent[0].bytes.end());
    EXPECT_EQ(stamp, (std::vector<unsigned char>{0x07, 0xEA, 12, 18, 10, 30, 5}));
    // The analog values start at offset 4 with the low byte first: 1234 is 0x04D2, so 0xD2 is
    // expected here. The alarm bytes start at offset 49, which puts alarm 34 at offset 83.
    EXPECT_EQ(host.sent[0].bytes[4], 1234 & 0xFF);
    EXPECT_EQ(host.sent[0].bytes[49 + 34], 0x5A);
    ASSERT_EQ(host.history.size(), 1u);
    EXPECT_EQ(host.history[0], host.sent[0].bytes);

    // 3665 seconds are 1 hour, 1 minute and 5 seconds, so 10:30:05 becomes 11:31:10 and hour,
    // minute and second all have to be written anew.
    host.advance(3600 + 65);
    round();

    EXPECT_EQ(dev.last_update, host.now);
    ASSERT_EQ(host.history.size(), 2u);
    EXPECT_EQ(std::vector<unsigned char>(host.history[1].begin() + 123, host.history[1].end()),
              (std::vector<unsigned char>{0x07, 0xEA, 12, 18, 11, 31, 10}));
    EXPECT_EQ(host.history[1], host.sent[1].bytes);
}

// The flag before the round, whether a service raises it during the point checks, the batch
// result, and the flag expected afterwards, which is raised or batch; before has no effect.
struct Dirty {
    bool before;
    bool raised;
    bool batch;
    bool after;
};
void PrintTo(const Dirty& d, std::ostream* os)
{
    *os << "before " << d.before << " raised " << d.raised << " batch " << d.batch;
}

struct AlarmDirty : Round, ::testing::WithParamInterface<Dirty> {};

// The first case fails if the flag is not cleared at the start, and the second if the batch result
// overwrites the flag instead of being combined with it.
TEST_P(AlarmDirty, isClearedThenOredWithTheBatchResult)
{
    const Dirty d = GetParam();
    dev.alarm_dirty = d.before;
    host.raise_dirty = d.raised;
    host.batch_result = d.batch;

    round();

    EXPECT_EQ(dev.alarm_dirty, d.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlarmDirty,
                         ::testing::Values(Dirty{true, false, false, false},
                                           Dirty{false, true, false, true},
                                           Dirty{false, false, true, true},
                                           Dirty{true, true, true, true},
                                           Dirty{false, false, false, false}),
                         [](const ::testing::TestParamInfo<Dirty>& p) {
                             const Dirty& d = p.param;
                             // Joins all three inputs, since a name built from fewer of them would
                             // repeat among the five cases.
                             return std::string(d.before ? "raisedBefore" : "clearBefore") +
                                    (d.raised ? "_raisedByService" : "_notRaised") +
                                    (d.batch ? "_batchTrue" : "_batchFalse");
                         });

TEST_F(Round, failingHostServiceReleasesTheLockAndEndsTheRound)
{
    configure_signals();
    host.throw_in_threshold = true;

    // The exception has to reach the caller, and the lock must be released while the stack
    // unwinds; otherwise the next round would block on it.
    EXPECT_THROW(dev.RoundDone(), std::runtime_error);

    EXPECT_TRUE(free_elsewhere(dev.values_mutex));
    // The first signal's threshold call threw before it was recorded, so the last recorded call is
    // one of the point checks. Batch and history come later and are not reached, while the record
    // had already been sent.
    EXPECT_EQ(host.calls.back(), "CheckThresholdBool");
    EXPECT_TRUE(host.history.empty());
    EXPECT_TRUE(host.batch_sizes.empty());
    EXPECT_EQ(host.sent.size(), 1u);
}

}  // namespace
