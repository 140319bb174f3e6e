// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/queries.h"
#include "device/record.h"

namespace tool {

/** Where the unit puts analog values 12..17 of its 0x42 answer: the
 *  listener reads them straight after the twelfth value, the polling
 *  driver expects a count byte in between. */
enum class AnalogLayout { kListener, kPoller };

/** The INFO of the unit's answers, the one place that lays them out: for
 *  the simulated unit, the tests, the benchmarks and the fuzz seeds. */
namespace answer {

/** 0x42: the data-flag byte where there is one, then the 18 values
 *  big-endian; in the polling driver's layout the count byte after the
 *  twelfth. */
inline std::vector<unsigned char> analog(
    const std::array<std::int16_t, record_fields::kAnalog>& values, AnalogLayout layout,
    std::optional<std::uint8_t> dataflag = std::nullopt, std::uint8_t count = 6)
{
    std::vector<unsigned char> info;
    info.reserve(static_cast<std::size_t>(query::kPolledAnalogSize) + 1);  // and a data flag
    if (dataflag) info.push_back(*dataflag);
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (2 * k == static_cast<std::size_t>(query::kPolledCountAt) &&
            layout == AnalogLayout::kPoller)
            info.push_back(count);
        const auto v = static_cast<std::uint16_t>(values[k]);
        info.push_back(static_cast<unsigned char>(v >> 8));
        info.push_back(static_cast<unsigned char>(v & 0xFF));
    }
    return info;
}

/** 0x43 and 0x44: a first byte the device skips, then the status (9) or
 *  alarm (35) bytes. */
template <std::size_t N>
std::vector<unsigned char> with_first(std::uint8_t first, const std::array<std::uint8_t, N>& bytes)
{
    std::vector<unsigned char> info(N + 1, first);
    std::copy(bytes.begin(), bytes.end(), info.begin() + 1);
    return info;
}
inline std::vector<unsigned char> status(
    const std::array<std::uint8_t, record_fields::kStatus>& bytes, std::uint8_t first = 0)
{
    return with_first(first, bytes);
}
inline std::vector<unsigned char> alarms(
    const std::array<std::uint8_t, record_fields::kAlarms>& bytes, std::uint8_t first = 0)
{
    return with_first(first, bytes);
}
/** 0x47: the 33 parameter bytes from the first. */
inline std::vector<unsigned char> params(
    const std::array<std::uint8_t, record_fields::kParams>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

/** Values 0..17 as f(k) gives them. */
template <class F>
std::array<std::int16_t, record_fields::kAnalog> values_of(F f)
{
    std::array<std::int16_t, record_fields::kAnalog> v{};
    for (std::size_t k = 0; k < v.size(); ++k)
        v[k] = static_cast<std::int16_t>(f(static_cast<int>(k)));
    return v;
}

}  // namespace answer
}  // namespace tool
