// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/api/host_api.h"

// YD/T 1363.3 frames on the line:
//   SOI '~' | VER ADR CID1 CID2 (2 hex each) | LENGTH (4 hex: LCHKSUM nibble,
//   12-bit LENID = INFO hex characters) | INFO (hex) | CHKSUM (4 hex) | EOI CR
// Sent in upper case; received hex is accepted in either case.
namespace yd {

constexpr unsigned char kSoi = 0x7E;
constexpr unsigned char kEoi = 0x0D;
constexpr std::size_t kMinFrame = 18;      // no INFO
constexpr std::uint16_t kMaxLenid = 4095;  // INFO hex characters
constexpr std::size_t kMaxInfo = kMaxLenid / 2;
constexpr std::size_t kDecodedHeader = 6;  // VER ADR CID1 CID2 LENID(lo, hi)
constexpr std::size_t kMaxDecoded = kDecodedHeader + kMaxInfo;
// Characters between SOI and EOI: header 12, INFO up to 4095, CHKSUM 4.
constexpr std::size_t kMaxText = 12 + kMaxLenid + 4;

/** The LCHKSUM nibble of a LENID: two's complement, mod 16, of the sum of
 *  its three nibbles. */
constexpr std::uint8_t lchksum(std::uint16_t lenid)
{
    const unsigned sum = (lenid & 0x0Fu) + ((lenid >> 4) & 0x0Fu) + ((lenid >> 8) & 0x0Fu);
    return static_cast<std::uint8_t>((0u - sum) & 0x0Fu);
}

/** CHKSUM: two's complement, mod 65536, of the sum of the ASCII codes of the
 *  characters after SOI and before CHKSUM, as they stand. */
HOST_API std::uint16_t chksum(const unsigned char* begin, const unsigned char* end);

/** Bytes encode_frame writes for len INFO bytes. */
constexpr std::size_t encoded_size(std::size_t len)
{
    return kMinFrame + 2 * len;
}

/** Encodes one frame into out (encoded_size(len) bytes); returns its size. */
HOST_API std::size_t encode_frame(std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1,
                                  std::uint8_t cid2, const std::uint8_t* info, std::size_t len,
                                  unsigned char* out);

}  // namespace yd

namespace yd {

/** The offset of the first SOI or EOI in the n bytes at p; n when neither
 *  occurs. */
HOST_API std::size_t find_mark(const unsigned char* p, std::size_t n);

/** What the decoder made of one stretch of the line. */
enum class FrameEvent {
    kGood,      // a valid frame for the device's address
    kOtherAdr,  // a valid frame for another address: counted and ignored
    kDamaged,   // from an SOI to the next EOI (or SOI, or the end), not a valid frame
};

/** Damaged frames by what was wrong with them, the first fault found. */
struct DamageCounts {
    std::uint64_t not_hex = 0;      // a character between SOI and EOI that is no hex digit
    std::uint64_t bad_lchksum = 0;  // LENGTH whose LCHKSUM does not match its LENID
    std::uint64_t bad_length = 0;   // LENID odd, or not the INFO present; too short a frame
    std::uint64_t bad_chksum = 0;   // CHKSUM does not match
    std::uint64_t no_eoi = 0;       // a new SOI, or the end of the input, before the EOI
    std::uint64_t overrun = 0;      // past 4095 INFO characters without EOI
};

/** Counts of a decoded line. */
struct LineStats {
    std::uint64_t frames = 0;            // well-formed frames of any address
    std::uint64_t bad_frames = 0;        // damaged frames
    std::uint64_t other_adr_frames = 0;  // well-formed frames for another address
    std::uint64_t skipped_bytes = 0;     // bytes outside any frame
    DamageCounts damaged;                // the damaged frames by kind
};

/** A stream decoder for received bytes: finds SOI, collects up to EOI,
 *  checks the hex digits, LCHKSUM, an even LENID matching the INFO present,
 *  and CHKSUM. An SOI inside an unfinished frame ends that frame as damaged
 *  and starts a new one; a frame running past 4095 INFO characters without
 *  EOI is dropped as damaged, and what follows it up to the next SOI counts
 *  as skipped. Feeding in pieces of any size gives the same result as
 *  feeding at once. A frame split over feeds is held in a member buffer;
 *  the buffers grow to the longest frame yet, so a line of short frames
 *  keeps a few hundred bytes, and allocation stops once they have grown. */
class HOST_API FrameDecoder {
public:
    static constexpr int kAnyAdr = -1;

    explicit FrameDecoder(int adr = kAnyAdr);
    void set_adr(int adr) { adr_ = adr; }
    int adr() const { return adr_; }

    /** Feeds received bytes. on_frame(FrameEvent, const unsigned char* decoded,
     *  std::size_t size) is called for each frame found; decoded (VER, ADR,
     *  CID1, CID2/RTN, LENID low byte first, INFO) is valid during the call
     *  and is null for a damaged frame. */
    template <class OnFrame>
    void feed(const unsigned char* data, std::size_t n, OnFrame&& on_frame);
    /** End of input: an unfinished frame is one damaged frame. */
    template <class OnFrame>
    void finish(OnFrame&& on_frame);

    /** Forgets a frame begun and not ended, counting nothing. */
    void discard()
    {
        in_frame_ = false;
        held_ = 0;
    }
    /** Whether the decoder is inside a frame (an SOI seen, no EOI yet). */
    bool in_frame() const { return in_frame_; }
    /** The characters between SOI and EOI of the frame being reported, as
     *  received; valid during an on_frame call for a well-formed frame. */
    const unsigned char* text() const { return text_; }
    std::size_t text_size() const { return text_size_; }

    /** The address a damaged frame's ADR characters name, or -1 when they
     *  are missing or not hex; valid during an on_frame call for it. */
    int damaged_adr() const { return damaged_adr_; }
    /** The kind a damaged frame is counted as; valid during an on_frame
     *  call for it. */
    std::uint64_t DamageCounts::*last_damage() const { return last_damage_; }

    const LineStats& stats() const { return stats_; }

private:
    // Checks the text between SOI and EOI; fills decoded_ and counts it.
    FrameEvent check(const unsigned char* text, std::size_t n);
    // A valid frame whose text starts at p, its EOI where its LENGTH puts it
    // within the avail bytes at p: the bytes it takes from p with its EOI,
    // the frame decoded and counted, and ev set. 0 otherwise, and nothing
    // counted.
    std::size_t whole_frame(const unsigned char* p, std::size_t avail, FrameEvent& ev);
    // whole_frame once decoded_ has grown to its frame.
    __attribute__((noinline)) std::size_t grown_whole_frame(const unsigned char* p,
                                                            std::size_t avail, FrameEvent& ev);
    // The same for a frame whose first held_ characters are in held_text_.
    std::size_t rest_of_frame(const unsigned char* p, std::size_t avail, FrameEvent& ev);
    // check for text of 16 + LENID characters, LENID read from the text:
    // false, and nothing counted, when it is not a valid frame. decoded_
    // has room for the text (room_for).
    bool accept(const unsigned char* text, std::size_t n, FrameEvent& ev);
    // The fault of a text between SOI and EOI that is no valid frame.
    static std::uint64_t DamageCounts::*damage_of(const unsigned char* text, std::size_t n);
    // A damaged frame whose text starts in a (na characters) and goes on in b;
    // kind counts it.
    FrameEvent damaged(const unsigned char* a, std::size_t na, const unsigned char* b,
                       std::size_t nb, std::uint64_t DamageCounts::*kind)
    {
        ++stats_.bad_frames;
        if (kind != nullptr) ++(stats_.damaged.*kind);
        last_damage_ = kind;
        const auto at = [&](std::size_t k) -> unsigned char {
            return k < na ? a[k] : k - na < nb ? b[k - na] : static_cast<unsigned char>(0);
        };
        const int hi = hex_value(at(2));
        const int lo = hex_value(at(3));
        damaged_adr_ = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        return FrameEvent::kDamaged;
    }
    // Room for n characters in held_text_, what it holds kept.
    void hold(std::size_t n)
    {
        if (n > held_text_.size()) grow(held_text_, n, kMaxText);
    }
    // Room in decoded_ for a text of n characters.
    void room_for(std::size_t n)
    {
        if (n > decoded_room_) {
            grow(decoded_, n / 2, kMaxDecoded + 2);
            decoded_room_ = 2 * decoded_.size() + 1;
        }
    }
    // Grows buf to a power of two from 64 up, at least n, at most most.
    static void grow(std::vector<unsigned char>& buf, std::size_t n, std::size_t most);
    static int hex_value(unsigned char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    int adr_;
    LineStats stats_;
    int damaged_adr_ = -1;
    std::uint64_t DamageCounts::*last_damage_ = nullptr;
    bool in_frame_ = false;
    std::size_t held_ = 0;  // characters of the current frame kept in held_text_
    const unsigned char* text_ = nullptr;
    std::size_t text_size_ = 0;
    std::size_t decoded_size_ = 0;
    std::vector<unsigned char> held_text_;  // up to kMaxText
    // The text is decoded whole: CHKSUM lands after INFO (up to kMaxDecoded + 2).
    std::vector<unsigned char> decoded_;
    std::size_t decoded_room_ = 0;  // the longest text decoded_ has room for
};

template <class OnFrame>
void FrameDecoder::feed(const unsigned char* data, std::size_t n, OnFrame&& on_frame)
{
    std::size_t i = 0;
    while (i < n) {
        if (!in_frame_) {
            if (data[i] != kSoi) {  // not frames back to back
                const void* soi = std::memchr(data + i, kSoi, n - i);
                if (soi == nullptr) {
                    stats_.skipped_bytes += n - i;
                    return;
                }
                const auto at =
                    static_cast<std::size_t>(static_cast<const unsigned char*>(soi) - data);
                stats_.skipped_bytes += at - i;
                i = at;
            }
            ++i;
            in_frame_ = true;
            held_ = 0;
            if (i == n) return;
        }
        {
            // A frame whose EOI stands where its LENGTH puts it needs no search
            // for its end: all its text is hex, so no SOI or EOI comes first.
            FrameEvent ev;
            const std::size_t used =
                held_ == 0 ? whole_frame(data + i, n - i, ev) : rest_of_frame(data + i, n - i, ev);
            if (used != 0) {
                in_frame_ = false;
                held_ = 0;
                i += used;
                on_frame(ev, static_cast<const unsigned char*>(decoded_.data()), decoded_size_);
                text_ = nullptr;
                text_size_ = 0;
                continue;
            }
        }
        // Look one character past the room left, to see a frame overrun.
        const std::size_t room = kMaxText - held_;
        const std::size_t span = (n - i < room + 1) ? n - i : room + 1;
        const unsigned char* p = data + i;
        const std::size_t upto = find_mark(p, span);
        if (upto < span && p[upto] == kSoi) {
            // A new frame starts before this one ended.
            on_frame(damaged(held_text_.data(), held_, p, upto, &DamageCounts::no_eoi),
                     static_cast<const unsigned char*>(nullptr), std::size_t{0});
            i += upto + 1;
            held_ = 0;
            continue;
        }
        if (upto < span) {
            FrameEvent ev;
            if (held_ == 0) {
                ev = check(p, upto);
            } else {
                hold(held_ + upto);
                std::memcpy(held_text_.data() + held_, p, upto);
                ev = check(held_text_.data(), held_ + upto);
            }
            in_frame_ = false;
            held_ = 0;
            i += upto + 1;
            if (ev == FrameEvent::kDamaged)
                on_frame(ev, static_cast<const unsigned char*>(nullptr), std::size_t{0});
            else
                on_frame(ev, static_cast<const unsigned char*>(decoded_.data()), decoded_size_);
            text_ = nullptr;
            text_size_ = 0;
            continue;
        }
        if (span > room) {
            // Past the longest frame without EOI: dropped; what follows up to
            // the next SOI is outside any frame.
            const FrameEvent ev =
                damaged(held_text_.data(), held_, p, span, &DamageCounts::overrun);
            in_frame_ = false;
            held_ = 0;
            i += room;
            on_frame(ev, static_cast<const unsigned char*>(nullptr), std::size_t{0});
            continue;
        }
        hold(held_ + span);
        std::memcpy(held_text_.data() + held_, p, span);
        held_ += span;
        i += span;
    }
}

template <class OnFrame>
void FrameDecoder::finish(OnFrame&& on_frame)
{
    if (!in_frame_) return;
    in_frame_ = false;
    const FrameEvent ev = damaged(held_text_.data(), held_, nullptr, 0, &DamageCounts::no_eoi);
    held_ = 0;
    on_frame(ev, static_cast<const unsigned char*>(nullptr), std::size_t{0});
}

}  // namespace yd
