// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// The queries of a round: the driver's cmd_state while it awaits their
// answers and the listener's pending_query, and the least INFO each answer
// must hold to be taken.
namespace query {

enum Query : std::int32_t {
    kNone = 0,
    kAnalog = 1,  // 0x42
    kStatus = 2,  // 0x43
    kAlarms = 3,  // 0x44
    kParams = 4,  // 0x47
    kOther = 5,   // any other command
};

/** 18 values back to back, after the data-flag byte when there is one. */
constexpr int kAnalogSize = 36;
/** The polling driver's layout: 12 values, a count byte, 6 more values. */
constexpr int kPolledAnalogSize = 37;
/** The polled layout's count byte. */
constexpr int kPolledCountAt = 24;
/** A leading byte, then the 9 status bytes. */
constexpr int kStatusSize = 10;
/** A leading byte, then the 35 alarm bytes. */
constexpr int kAlarmsSize = 36;
/** The 33 parameter bytes. */
constexpr int kParamsSize = 33;

}  // namespace query
