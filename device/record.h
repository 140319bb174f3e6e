// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

/** The unit data record, handed to the host as data type 5145, stored in
 *  the device history and read back from the host's cache. Packed, 130
 *  bytes, multi-byte fields little-endian. */
#pragma pack(push, 1)
struct VELDRANO_t {
    std::int32_t data_id;      // the device's data id
    std::int16_t analog[18];   // analog values 0..17, from big-endian wire values
    std::uint8_t status[9];    // 0x43 answer, INFO[1..9]
    std::uint8_t alarms[35];   // 0x44 answer, INFO[1..35]; alarm byte n at offset 49 + n
    std::uint8_t params[33];   // 0x47 answer, INFO[0..32]
    std::uint8_t reserved[6];  // never written
    std::uint8_t stamp[7];     // completion time, as get_ttime gives it
};
#pragma pack(pop)

static_assert(sizeof(VELDRANO_t) == 130, "the record is 130 bytes on every target");

/** How many values each field of the record holds. */
namespace record_fields {
constexpr std::size_t kAnalog = sizeof(VELDRANO_t::analog) / sizeof(VELDRANO_t::analog[0]);
constexpr std::size_t kStatus = sizeof(VELDRANO_t::status);
constexpr std::size_t kAlarms = sizeof(VELDRANO_t::alarms);
constexpr std::size_t kParams = sizeof(VELDRANO_t::params);
constexpr std::size_t kStamp = sizeof(VELDRANO_t::stamp);
}  // namespace record_fields
static_assert(offsetof(VELDRANO_t, data_id) == 0, "data_id at 0");
static_assert(offsetof(VELDRANO_t, analog) == 4, "analog at 4");
static_assert(offsetof(VELDRANO_t, status) == 40, "status at 40");
static_assert(offsetof(VELDRANO_t, alarms) == 49, "alarms at 49");
static_assert(offsetof(VELDRANO_t, params) == 84, "params at 84");
static_assert(offsetof(VELDRANO_t, reserved) == 117, "reserved at 117");
static_assert(offsetof(VELDRANO_t, stamp) == 123, "stamp at 123");

// The record is stored little-endian; the plug-in's targets are.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian target");
