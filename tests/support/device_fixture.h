// SPDX-License-Identifier: MIT
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "device/listener.h"
#include "support/frames.h"
#include "support/recording_services.h"

/** Answers of the unit as both acquisition paths read them. */
struct UnitAnswers {
    /** 0x42 answer INFO: n values of the listener's layout (18 values, no
     *  count byte), with an optional leading data-flag byte. */
    static std::vector<unsigned char> analog(bool df, std::size_t extra = 0)
    {
        std::vector<unsigned char> info;
        if (df) info.push_back(0x11);
        for (int k = 0; k < 18; ++k) {
            const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(100 * k - 500));
            info.push_back(static_cast<unsigned char>(v >> 8));
            info.push_back(static_cast<unsigned char>(v & 0xFF));
        }
        info.resize(info.size() + extra, 0xEE);
        return info;
    }
    static std::vector<unsigned char> status() { return counting(10, 0x80); }
    static std::vector<unsigned char> alarms() { return counting(36, 0x40); }
    static std::vector<unsigned char> params() { return counting(33, 0xA0); }
};

/** A device of class D with recording host services and data id 7. */
template <class D>
struct DeviceTest : ::testing::Test {
    DeviceTest()
    {
        dev.services = &host;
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
