// SPDX-License-Identifier: MIT
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Marks a row that is active for every byte value but 0. Being negative, it cannot equal a value
// read from an unsigned byte.
constexpr int kNotZero = -1;

// One expected point. Bytes 0 to 6 have three rows each (rows 1 to 21) and six further bytes have
// one each (rows 22 to 27). A key can occur under several bytes, so the tests find a point by its
// row position, not by its key.
struct Row {
    int alarm_byte;
    int code;  // active when the byte equals it; kNotZero: when the byte is not 0
    const char* key;
    const char* alarm_id;
    const char* text;
    const char* detail;
};

// The unit's alarm points, written out here on their own so that a slip in
// the device's table shows.
const Row kRows[27] = {
    {0, 1, "ALARM0", "602415101", "输入电源故障告警", "A相交流电压告警低于下限"},
    {0, 2, "ALARM0", "602415101", "输入电源故障告警", "A相交流电压告警高于上限"},
    {0, 240, "ALARM0", "602415101", "输入电源故障告警", "A相交流电压告警故障"},
    {1, 1, "ALARM1", "602415101", "输入电源故障告警", "B相交流电压告警低于下限"},
    {1, 2, "ALARM1", "602415101", "输入电源故障告警", "B相交流电压告警高于上限"},
    {1, 240, "ALARM1", "602415101", "输入电源故障告警", "B相交流电压告警故障"},
    {2, 1, "ALARM2", "602415101", "输入电源故障告警", "C相交流电压告警低于下限"},
    {2, 2, "ALARM2", "602415101", "输入电源故障告警", "C相交流电压告警高于上限"},
    {2, 240, "ALARM2", "602415101", "输入电源故障告警", "C相交流电压告警故障"},
    {3, 1, "ALARM3", "602415101", "输入电源故障告警", "A相交流电流告警低于下限"},
    {3, 2, "ALARM3", "602415101", "输入电源故障告警", "A相交流电流告警高于上限"},
    {3, 240, "ALARM3", "602415101", "输入电源故障告警", "A相交流电流告警故障"},
    {4, 1, "ALARM4", "602415101", "输入电源故障告警", "B相交流电流告警低于下限"},
    {4, 2, "ALARM4", "602415101", "输入电源故障告警", "B相交流电流告警高于上限"},
    {4, 240, "ALARM4", "602415101", "输入电源故障告警", "B相交流电流告警故障"},
    {5, 1, "ALARM4", "602415101", "输入电源故障告警", "C相交流电流告警低于下限"},
    {5, 2, "ALARM4", "602415101", "输入电源故障告警", "C相交流电流告警高于上限"},
    {5, 240, "ALARM4", "602415101", "输入电源故障告警", "C相交流电流告警故障"},
    {6, 1, "ALARM6", "602243003", "回风温度告警", "其他告警低于下限"},
    {6, 2, "ALARM6", "602243003", "回风温度告警", "其他告警高于上限"},
    {6, 240, "ALARM6", "602243003", "回风温度告警", "其他告警故障"},
    {8, kNotZero, "ALARM8", "602432001", "过滤网保护告警", "其他告警"},
    {12, kNotZero, "ALARM10", "602230E03", "压缩机排气压力高", "高压保护告警"},
    {13, kNotZero, "ALARM0", "602230D01", "压缩机吸气压力低", "低压保护告警"},
    {14, kNotZero, "ALARM1", "602230E03", "排气温度保护告警", "其他告警"},
    {24, kNotZero, "ALARM1", "602415101", "相序错误", "其他告警"},
    {25, kNotZero, "ALARM2", "602415101", "缺相保护", "其他告警"},
};

// The indices from 0 to 34 that no row of kRows names, 22 in all. A byte that gains a row must
// leave this list, or the test that expects no influence from it fails.
const std::vector<int> kUnreadBytes = {7,  9,  10, 11, 15, 16, 17, 18, 19, 20, 21,
                                       22, 23, 26, 27, 28, 29, 30, 31, 32, 33, 34};

struct AlarmPoints : DeviceTest<Orvane_Kel_VELDRANO> {
    // Runs one check from a known start and returns the active flags in report order. Clearing the
    // points and setting point_seq back to 1 lets a test call it repeatedly without earlier
    // results adding up.
    std::vector<bool> run()
    {
        host.points.clear();
        dev.point_seq = 1;
        dev.RunCheckThreshold();
        std::vector<bool> active;
        for (const auto& p : host.points) active.push_back(p.active);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(active.size(), 27u);
        return active;
    }
};

TEST_F(AlarmPoints, everyPointIsReportedInTableOrderWithItsTextsAndIndex)
{
    dev.RoundDone();

    ASSERT_EQ(host.points.size(), 27u);
    for (std::size_t i = 0; i < 27; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const auto& p = host.points[i];
        EXPECT_EQ(p.level, 1);
        EXPECT_EQ(p.key, kRows[i].key);
        EXPECT_EQ(p.alarm_id, kRows[i].alarm_id);
        EXPECT_EQ(p.text, kRows[i].text);
        EXPECT_EQ(p.detail, kRows[i].detail);
        EXPECT_FALSE(p.active);
        EXPECT_EQ(p.index, i + 1);
    }
    // The sequence holds the next free index: 27 points counted from 1 leave it at 28.
    EXPECT_EQ(dev.point_seq, 28);
}

struct Trigger {
    std::size_t row;
    std::uint8_t value;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The int
// conversion keeps the byte from being streamed as a character.
void PrintTo(const Trigger& t, std::ostream* os)
{
    *os << "row " << t.row + 1 << " value " << int{t.value};
}

// Builds 45 triggers: one for each of the 21 rows with a fixed code, and four for each of the 6
// rows that react to any nonzero byte.
std::vector<Trigger> triggers()
{
    std::vector<Trigger> t;
    for (std::size_t r = 0; r < 27; ++r) {
        if (kRows[r].code == kNotZero) {
            for (const std::uint8_t v : Bytes{1, 2, 240, 255}) t.push_back({r, v});
        } else {
            t.push_back({r, static_cast<std::uint8_t>(kRows[r].code)});
        }
    }
    return t;
}

struct PointTrigger : AlarmPoints, ::testing::WithParamInterface<Trigger> {};

TEST_P(PointTrigger, rowIsTheOnlyActivePointWhenItsByteHoldsItsCode)
{
    const Trigger t = GetParam();
    dev.record.alarms[kRows[t.row].alarm_byte] = t.value;

    const std::vector<bool> active = run();

    std::vector<bool> expected(27, false);
    // Comparing the whole vector also catches a second row that wrongly turns active, such as the
    // neighbouring code of the same byte.
    expected[t.row] = true;
    EXPECT_EQ(active, expected);
    EXPECT_EQ(dev.record.alarms[kRows[t.row].alarm_byte], t.value);
}

INSTANTIATE_TEST_SUITE_P(Rows, PointTrigger, ::testing::ValuesIn(triggers()),
                         [](const ::testing::TestParamInfo<Trigger>& p) {
                             // Suite names must be unique and may hold only letters, digits and
                             // underscores; row and value together are unique, as in
                             // row22_value240.
                             return "row" + std::to_string(p.param.row + 1) + "_value" +
                                    std::to_string(p.param.value);
                         });

TEST_F(AlarmPoints, valueOutsideTheCodesActivatesNoPointOfAThreeStateByte)
{
    for (int byte = 0; byte <= 6; ++byte) {
        // These values lie next to the codes or share bits with them: 3 is 1 and 2 combined, 239
        // and 241 enclose 240. A test by bit mask or by range instead of equality would fail here.
        for (const std::uint8_t v : Bytes{3, 4, 16, 239, 241, 255}) {
            SCOPED_TRACE("byte " + std::to_string(byte) + " value " + std::to_string(v));
            dev.record.alarms[byte] = v;
            EXPECT_EQ(run(), std::vector<bool>(27, false));
        }
        // Without this the byte would keep 255 and the next byte would no longer be tested alone.
        dev.record.alarms[byte] = 0;
    }
}

TEST_F(AlarmPoints, unreadAlarmBytesHaveNoInfluence)
{
    dev.record.alarms[0] = 2;
    dev.record.alarms[5] = 240;
    dev.record.alarms[13] = 7;
    const std::vector<bool> baseline = run();
    // Rows 2, 18 and 24 are active. A baseline with points of both states shows an unread byte
    // that sets a point as well as one that clears it.
    ASSERT_EQ(std::count(baseline.begin(), baseline.end(), true), 3);

    for (const int byte : kUnreadBytes) {
        for (const std::uint8_t v : Bytes{1, 2, 3, 240, 255}) {
            SCOPED_TRACE("byte " + std::to_string(byte) + " value " + std::to_string(v));
            dev.record.alarms[byte] = v;
            EXPECT_EQ(run(), baseline);
            dev.record.alarms[byte] = 0;
        }
    }
    // All unread bytes are set together as well, to catch an effect that needs more than one of
    // them.
    for (const int byte : kUnreadBytes) dev.record.alarms[byte] = 0xFF;
    EXPECT_EQ(run(), baseline);
}

TEST_F(AlarmPoints, indexCountsOnInSixteenBits)
{
    VELDRANO driver;
    attach(driver, host);
    // RunCheckThreshold is called directly because run() would set the sequence back to 1. From
    // 65534 the indices go 65534, 65535, 0, 1 and so on; the 27th is 24, which leaves 25 as the
    // next.
    driver.point_seq = 65534;

    driver.RunCheckThreshold();

    ASSERT_EQ(host.points.size(), 27u);
    EXPECT_EQ(host.points[0].index, 65534);
    EXPECT_EQ(host.points[1].index, 65535);
    EXPECT_EQ(host.points[2].index, 0);
    EXPECT_EQ(host.points[26].index, 24);
    EXPECT_EQ(driver.point_seq, 25);
}

struct OtherMode : AlarmPoints, ::testing::WithParamInterface<int> {};

TEST_P(OtherMode, reportsNoPointAndLeavesPointSeqAtOne)
{
    dev.b_mode_ = GetParam();
    // In the mode that reads these bytes, 1 would activate 13 points: one for each of bytes 0 to 6
    // and the six nonzero rows. An empty list therefore comes from the mode, not from quiet
    // inputs.
    for (auto& b : dev.record.alarms) b = 1;

    dev.RoundDone();

    EXPECT_TRUE(host.points.empty());
    EXPECT_EQ(dev.point_seq, 1);
    EXPECT_EQ(host.history.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, OtherMode, ::testing::Values(2, 3, 5));

}  // namespace
