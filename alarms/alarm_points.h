// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace alarms {

/** One boolean alarm point of the unit's alarm bytes. */
struct AlarmPoint {
    int alarm_byte;  // record offset 49 + alarm_byte
    int code;        // active when the byte equals code; kNonZero: when it is not 0
    std::string key;
    std::string alarm_id;
    std::string text;
    std::string detail;
};

constexpr int kNonZero = -1;
constexpr int kPointCount = 27;

inline bool point_active(const AlarmPoint& p, std::uint8_t byte)
{
    return p.code == kNonZero ? byte != 0 : byte == p.code;
}

}  // namespace alarms
