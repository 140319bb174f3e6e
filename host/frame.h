// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

// YD/T 1363.3 frames on the line:
//   SOI '~' | VER ADR CID1 CID2 (2 hex each) | LENGTH (4 hex: LCHKSUM nibble,
//   12-bit LENID = INFO hex characters) | INFO (hex) | CHKSUM (4 hex) | EOI CR
// Sent in upper case; received hex is accepted in either case.
namespace yd {

constexpr unsigned char kSoi = 0x7E;
constexpr unsigned char kEoi = 0x0D;
constexpr std::size_t kMinFrame = 18;        // no INFO
constexpr std::uint16_t kMaxLenid = 4095;    // INFO hex characters
constexpr std::size_t kMaxInfo = kMaxLenid / 2;
constexpr std::size_t kDecodedHeader = 6;    // VER ADR CID1 CID2 LENID(lo, hi)
constexpr std::size_t kMaxDecoded = kDecodedHeader + kMaxInfo;

/** The LCHKSUM nibble of a LENID: two's complement, mod 16, of the sum of
 *  its three nibbles. */
std::uint8_t lchksum(std::uint16_t lenid);

/** CHKSUM: two's complement, mod 65536, of the sum of the ASCII codes of the
 *  characters after SOI and before CHKSUM, as they stand. */
std::uint16_t chksum(const unsigned char* begin, const unsigned char* end);

/** Bytes encode_frame writes for len INFO bytes. */
constexpr std::size_t encoded_size(std::size_t len) { return kMinFrame + 2 * len; }

/** Encodes one frame into out (encoded_size(len) bytes); returns its size. */
std::size_t encode_frame(std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1,
                         std::uint8_t cid2, const std::uint8_t* info, std::size_t len,
                         unsigned char* out);

}  // namespace yd
