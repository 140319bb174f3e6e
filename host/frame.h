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

namespace yd {

/** What the decoder made of one stretch of the line. */
enum class FrameEvent {
    kGood,      // a valid frame for the device's address
    kOtherAdr,  // a valid frame for another address: counted and ignored
    kDamaged,   // from an SOI to the next EOI (or SOI, or the end), not a valid frame
};

/** Counts of a decoded line. */
struct LineStats {
    std::uint64_t frames = 0;            // well-formed frames of any address
    std::uint64_t bad_frames = 0;        // damaged frames
    std::uint64_t other_adr_frames = 0;  // well-formed frames for another address
    std::uint64_t skipped_bytes = 0;     // bytes outside any frame
};

/** A stream decoder for received bytes: finds SOI, collects up to EOI,
 *  checks the hex digits, LCHKSUM, an even LENID matching the INFO present,
 *  and CHKSUM. An SOI inside an unfinished frame ends that frame as damaged
 *  and starts a new one; a frame running past 4095 INFO characters without
 *  EOI is dropped as damaged. Allocates nothing per frame. */
class FrameDecoder {
public:
    static constexpr int kAnyAdr = -1;

    explicit FrameDecoder(int adr = kAnyAdr);
    void set_adr(int adr) { adr_ = adr; }

    /** Feeds received bytes. on_frame(FrameEvent, const unsigned char* decoded,
     *  std::size_t size) is called for each frame found; decoded (VER, ADR,
     *  CID1, CID2/RTN, LENID low byte first, INFO) is valid during the call
     *  and is null for a damaged frame. */
    template <class OnFrame>
    void feed(const unsigned char* data, std::size_t n, OnFrame&& on_frame);
    /** End of input: an unfinished frame is one damaged frame. */
    template <class OnFrame>
    void finish(OnFrame&& on_frame);

    const LineStats& stats() const { return stats_; }

private:
    int adr_;
    LineStats stats_;
    // The frame layer's implementation adds its state here.
};

}  // namespace yd
