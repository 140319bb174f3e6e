// SPDX-License-Identifier: MIT
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "device/listener.h"
#include "support/frames.h"
#include "support/recording_services.h"
#include "tools/unit_answers.h"

/** N bytes counting up from first. */
template <std::size_t N>
std::array<std::uint8_t, N> counted(std::uint8_t first)
{
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
    return a;
}

/** Answers of the unit as both acquisition paths read them: values
 *  100 k - 500, and bytes counting up. */
struct UnitAnswers {
    static std::array<std::int16_t, 18> values()
    {
        return tool::answer::values_of([](int k) { return 100 * k - 500; });
    }
    /** 0x42 answer INFO in the listener's layout (18 values, no count
     *  byte), with an optional leading data-flag byte and extra bytes. */
    static std::vector<unsigned char> analog(bool df, std::size_t extra = 0)
    {
        std::vector<unsigned char> info =
            tool::answer::analog(values(), tool::AnalogLayout::kListener,
                                 df ? std::optional<std::uint8_t>(0x11) : std::nullopt);
        info.resize(info.size() + extra, 0xEE);
        return info;
    }
    /** The polling driver's layout: a count byte after the twelfth value. */
    static std::vector<unsigned char> driver_analog(bool df, unsigned char count = 0x06)
    {
        return tool::answer::analog(values(), tool::AnalogLayout::kPoller,
                                    df ? std::optional<std::uint8_t>(0x11) : std::nullopt, count);
    }
    static std::vector<unsigned char> status()
    {
        return tool::answer::status(counted<9>(0x81), 0x80);
    }
    static std::vector<unsigned char> alarms()
    {
        return tool::answer::alarms(counted<35>(0x41), 0x40);
    }
    static std::vector<unsigned char> params() { return tool::answer::params(counted<33>(0xA0)); }
};

/** The record the unit's answers above make, as the host received it: data id
 *  7, every field at its offset, reserved zero, the stamp of `now`. */
inline void expect_unit_record(const std::vector<unsigned char>& r, boost::posix_time::ptime now)
{
    ASSERT_EQ(r.size(), 130u);
    EXPECT_EQ(std::vector<unsigned char>(r.begin(), r.begin() + 4),
              (std::vector<unsigned char>{7, 0, 0, 0}));
    for (int k = 0; k < 18; ++k) {
        const auto at = static_cast<std::size_t>(4 + 2 * k);
        const auto v = static_cast<std::int16_t>(r[at] | (r[at + 1] << 8));
        EXPECT_EQ(v, 100 * k - 500) << "analog " << k;
    }
    const auto status = UnitAnswers::status();
    const auto alarms = UnitAnswers::alarms();
    EXPECT_EQ(std::vector<unsigned char>(r.begin() + 40, r.begin() + 49),
              std::vector<unsigned char>(status.begin() + 1, status.end()));
    EXPECT_EQ(std::vector<unsigned char>(r.begin() + 49, r.begin() + 84),
              std::vector<unsigned char>(alarms.begin() + 1, alarms.end()));
    EXPECT_EQ(std::vector<unsigned char>(r.begin() + 84, r.begin() + 117), UnitAnswers::params());
    EXPECT_EQ(std::vector<unsigned char>(r.begin() + 117, r.begin() + 123),
              std::vector<unsigned char>(6, 0));
    const ttime stamp = get_ttime(now);
    EXPECT_EQ(std::vector<unsigned char>(r.begin() + 123, r.end()),
              std::vector<unsigned char>(stamp.begin(), stamp.end()));
}

/** A device of class D with recording host services and data id 7. */
template <class D>
struct DeviceTest : ::testing::Test {
    DeviceTest()
    {
        attach(dev, host);
        dev.data_id = 7;
    }
    int feed(const std::vector<unsigned char>& frame) { return deliver(dev, frame); }
    VELDRANO_t last_sent() const
    {
        VELDRANO_t r{};
        EXPECT_FALSE(host.sent.empty());
        if (!host.sent.empty()) std::memcpy(&r, host.sent.back().bytes.data(), sizeof r);
        return r;
    }

    RecordingServices host;
    D dev;
};
