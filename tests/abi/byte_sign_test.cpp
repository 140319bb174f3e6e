// SPDX-License-Identifier: MIT
// Wire bytes of 0x80 and more through both acquisition paths: plain char is
// signed on x86-64 and unsigned on ARM, so a byte read through char, or a
// low byte sign-extended into a value, shows on one target only.
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_fixture.h"

namespace {

struct Analog {
    unsigned char high, low;
    std::int16_t value;
};

const std::array<Analog, 18> kAnalog = {{
    {0x80, 0x00, -32768},
    {0x7F, 0xFF, 32767},
    {0xFF, 0xFE, -2},
    {0xFF, 0xFF, -1},
    {0x00, 0x80, 128},
    {0x00, 0xFF, 255},
    {0x80, 0x01, -32767},
    {0x12, 0x80, 4736},
    {0xF0, 0x0F, -4081},
    {0x01, 0x2C, 300},
    {0x00, 0x00, 0},
    {0xFE, 0x0C, -500},
    {0x85, 0xEE, -31250},
    {0x7F, 0x80, 32640},
    {0xFF, 0x80, -128},
    {0x80, 0xFF, -32513},
    {0xC8, 0x00, -14336},
    {0x00, 0xF0, 240},
}};

/** 0x42 INFO: the listener has the 18 values back to back, the polling
 *  driver a count byte after the twelfth. */
std::vector<unsigned char> analog_info(bool df, bool count_byte)
{
    std::vector<unsigned char> info;
    if (df) info.push_back(0xF1);
    for (std::size_t k = 0; k < kAnalog.size(); ++k) {
        if (count_byte && k == 12) info.push_back(0x06);
        info.push_back(kAnalog[k].high);
        info.push_back(kAnalog[k].low);
    }
    return info;
}

// The first INFO byte of the 0x43 and 0x44 answers is skipped.
const std::vector<unsigned char> kStatus = {0x00, 0x80, 0x9F, 0xA0, 0xC3,
                                            0xE1, 0xF0, 0xFE, 0xFF, 0x81};

std::vector<unsigned char> alarm_info()
{
    std::vector<unsigned char> info(36, 0xF0);  // bytes no point reads
    const std::vector<std::pair<int, unsigned char>> read = {
        {0, 240},  {1, 0x81},  {2, 0xF1}, {3, 2},  {4, 0},     {5, 0xFE}, {6, 240},
        {8, 0x80}, {12, 0xFF}, {13, 0},   {14, 0}, {24, 0xF0}, {25, 0}};
    for (const auto& [n, byte] : read) info[static_cast<std::size_t>(n) + 1] = byte;
    info[0] = 0x00;
    return info;
}

// Fault (240) on alarm bytes 0 and 6, code 2 on byte 3, and the two-state
// bytes 8, 12 and 24 at 0x80 and above; 0x81, 0xF1 and 0xFE are no code.
const std::set<unsigned short> kActiveRows = {3, 11, 21, 22, 23, 26};

const std::vector<unsigned char> kParams = counting(33, 0xC0);

void expect_unit_bytes(const RecordingServices& host, const VELDRANO_t& r)
{
    std::array<std::int16_t, 18> analog{};
    std::memcpy(analog.data(), reinterpret_cast<const unsigned char*>(&r) + 4, sizeof analog);
    for (std::size_t k = 0; k < kAnalog.size(); ++k)
        EXPECT_EQ(analog[k], kAnalog[k].value) << "analog value " << k;
    EXPECT_EQ(std::vector<unsigned char>(r.status, r.status + 9),
              std::vector<unsigned char>(kStatus.begin() + 1, kStatus.end()));
    const auto alarms = alarm_info();
    EXPECT_EQ(std::vector<unsigned char>(r.alarms, r.alarms + 35),
              std::vector<unsigned char>(alarms.begin() + 1, alarms.end()));
    EXPECT_EQ(std::vector<unsigned char>(r.params, r.params + 33), kParams);

    ASSERT_EQ(host.points.size(), 27u);
    std::set<unsigned short> active;
    for (const auto& p : host.points)
        if (p.active) active.insert(p.index);
    EXPECT_EQ(active, kActiveRows);
    EXPECT_EQ(host.points[2].detail, "A相交流电压告警故障");
}

class HighBytes : public ::testing::TestWithParam<bool> {};

TEST_P(HighBytes, listenerKeepsSignedValuesAndUnsignedStatusAndAlarmBytes)
{
    RecordingServices host;
    Orvane_Kel_VELDRANO dev;
    attach(dev, host);
    dev.has_df = GetParam();
    const std::vector<std::vector<unsigned char>> conversation = {
        command(0x43), answer(kStatus), command(0x44), answer(alarm_info()),
        command(0x47), answer(kParams), command(0x42), answer(analog_info(GetParam(), false)),
    };
    int completed = 0;
    for (const auto& frame : conversation)
        if (deliver(dev, frame) == 0) ++completed;
    EXPECT_EQ(completed, 1);
    ASSERT_EQ(host.sent.size(), 1u);
    ASSERT_EQ(host.sent[0].bytes.size(), sizeof(VELDRANO_t));
    VELDRANO_t r;
    std::memcpy(&r, host.sent[0].bytes.data(), sizeof r);
    expect_unit_bytes(host, r);
}

TEST_P(HighBytes, pollingDriverKeepsSignedValuesAndUnsignedStatusAndAlarmBytes)
{
    RecordingServices host;
    VELDRANO dev;
    attach(dev, host);
    dev.has_df = GetParam();
    EXPECT_EQ(dev.RefreshStatus(), 1);
    EXPECT_EQ(deliver(dev, answer(analog_info(GetParam(), true))), 1);
    EXPECT_EQ(deliver(dev, answer(kStatus)), 1);
    EXPECT_EQ(deliver(dev, answer(alarm_info())), 1);
    EXPECT_EQ(deliver(dev, answer(kParams)), 0);
    ASSERT_EQ(host.sent.size(), 1u);
    ASSERT_EQ(host.sent[0].bytes.size(), sizeof(VELDRANO_t));
    VELDRANO_t r;
    std::memcpy(&r, host.sent[0].bytes.data(), sizeof r);
    expect_unit_bytes(host, r);
}

INSTANTIATE_TEST_SUITE_P(DataFlag, HighBytes, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "with_df" : "without_df"; });

}  // namespace
