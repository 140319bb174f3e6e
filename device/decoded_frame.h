// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// Offsets of the fields of a decoded frame as rx_frame shows it.
namespace frame {
constexpr int kCid1At = 2;
constexpr int kCid2At = 3;  // CID2 in a command, RTN in an answer
constexpr int kLengthAt = 4;
constexpr int kInfoAt = 6;

/** INFO bytes: half the length word, which the host stores low byte first. */
inline int info_length(const unsigned char* f)
{
    return static_cast<std::uint16_t>(f[kLengthAt] | (f[kLengthAt + 1] << 8)) >> 1;
}

/** The signed 16-bit value of a big-endian byte pair. */
inline std::int16_t be16(const unsigned char* p)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}
}  // namespace frame
