// SPDX-License-Identifier: MIT
#include "host/standin/frame.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace yd {

namespace {

constexpr unsigned char kBadHex = 0x10;

// Value of a hex character in either case; kBadHex for any other byte.
constexpr std::array<unsigned char, 256> make_nibbles()
{
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kBadHex;
    for (unsigned c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
    for (unsigned c = 'A'; c <= 'F'; ++c) t[c] = static_cast<unsigned char>(c - 'A' + 10);
    for (unsigned c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
    return t;
}
constexpr std::array<unsigned char, 256> kNibble = make_nibbles();

// Eight characters at a time in a 64-bit word, first character in the low
// byte whatever the machine's byte order; loads and stores through memcpy,
// so no alignment is assumed.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHigh = 0x80 * kOnes;

inline std::uint64_t load_le64(const unsigned char* p)
{
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x = __builtin_bswap64(x);
#endif
    return x;
}

#if defined(__SSE2__)

// Sixteen characters: lanes of 0xFF where a hex digit of either case stands,
// and the eight bytes their pairs make stored at out. Signed compares of the
// characters moved so that the wanted range starts at -128.
inline __m128i decode16(__m128i x, unsigned char* out)
{
    const __m128i digit =
        _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(0x50)), _mm_set1_epi8(-128 + 10));
    const __m128i l = _mm_or_si128(x, _mm_set1_epi8(0x20));  // folds case
    const __m128i letter =
        _mm_cmplt_epi8(_mm_add_epi8(l, _mm_set1_epi8(0x1F)), _mm_set1_epi8(-128 + 6));
    const __m128i nib = _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0F)),
                                     _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each 16-bit lane holds a pair, first character low: make it one byte.
    const __m128i b = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(nib, 4), _mm_set1_epi16(0x00FF)),
                                   _mm_srli_epi16(nib, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(b, b));
    return _mm_or_si128(digit, letter);
}

// 0 then 0xFF: sixteen bytes from offset r keep the last r lanes.
alignas(16) constexpr unsigned char kLastLanes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

#else

constexpr std::uint64_t kLanes16 = 0x00FF00FF00FF00FFu;
constexpr std::uint64_t kLanes32 = 0x0000FFFF0000FFFFu;

inline void store_le32(unsigned char* p, std::uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

// Decodes the eight hex characters in x into four bytes at out; non-zero
// when one of them is not a hex digit of either case.
inline std::uint64_t decode_word(std::uint64_t x, unsigned char* out)
{
    const std::uint64_t y = x & ~kHigh;  // no carries between bytes below
    const std::uint64_t digit = (y + 0x50 * kOnes) & ~(y + 0x46 * kOnes) & kHigh;   // 0x30..0x39
    const std::uint64_t l = y | 0x20 * kOnes;                                       // folds case
    const std::uint64_t letter = (l + 0x1F * kOnes) & ~(l + 0x19 * kOnes) & kHigh;  // a..f
    const std::uint64_t bad = (x & kHigh) | ((digit | letter) ^ kHigh);
    const std::uint64_t nib = (y & 0x0F * kOnes) + (letter >> 7) * 9;
    std::uint64_t v = ((nib & 0x000F000F000F000Fu) << 4) | ((nib >> 8) & 0x000F000F000F000Fu);
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFu;
    v = (v | (v >> 16)) & 0xFFFFFFFFu;
    store_le32(out, static_cast<std::uint32_t>(v));
    return bad;
}

// The characters of x summed in two 32-bit lanes.
inline std::uint64_t lane_sums(std::uint64_t x)
{
    const std::uint64_t s = (x & kLanes16) + ((x >> 8) & kLanes16);
    return (s & kLanes32) + ((s >> 16) & kLanes32);
}

#endif

// Checks that the n characters at text (n even, at least 16) are all hex
// digits of either case and decodes them in pairs into n / 2 bytes at out;
// sum gets the sum of all but the last four characters.
inline bool decode_text(const unsigned char* text, std::size_t n, unsigned char* out,
                        std::uint32_t& sum)
{
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i valid = _mm_set1_epi8(-1);
    __m128i sums = zero;
    for (; n - k >= 16; k += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + k));
        valid = _mm_and_si128(valid, decode16(x, out + k / 2));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(x, zero));
    }
    if (k != n) {
        // The last sixteen, overlapping some already decoded; only new ones summed.
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + n - 16));
        valid = _mm_and_si128(valid, decode16(x, out + (n - 16) / 2));
        const __m128i last =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + (n - k)));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(x, last), zero));
    }
    const auto all = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
                     static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    const bool ok = _mm_movemask_epi8(valid) == 0xFFFF;
#else
    std::uint64_t bad = 0;
    std::uint64_t sums = 0;
    for (; n - k >= 8; k += 8) {
        const std::uint64_t x = load_le64(text + k);
        bad |= decode_word(x, out + k / 2);
        sums += lane_sums(x);
    }
    if (k != n) {
        // The last eight, overlapping some already decoded; only new ones summed.
        const std::uint64_t x = load_le64(text + n - 8);
        bad |= decode_word(x, out + (n - 8) / 2);
        sums += lane_sums(x >> (8 * (8 - (n - k))));
    }
    const auto all = static_cast<std::uint32_t>((sums & 0xFFFFFFFFu) + (sums >> 32));
    const bool ok = bad == 0;
#endif
    sum = all - (unsigned{text[n - 4]} + text[n - 3] + text[n - 2] + text[n - 1]);
    return ok;
}

// LENID as the text's LENGTH gives it, when its characters are hex.
inline std::size_t lenid_of(const unsigned char* text)
{
    return (std::size_t{kNibble[text[9]] & 0x0Fu} << 8) |
           (std::size_t{kNibble[text[10]] & 0x0Fu} << 4) | std::size_t{kNibble[text[11]] & 0x0Fu};
}

constexpr char kDigits[] = "0123456789ABCDEF";

inline unsigned char* put_byte(unsigned char* out, std::uint8_t b)
{
    out[0] = static_cast<unsigned char>(kDigits[b >> 4]);
    out[1] = static_cast<unsigned char>(kDigits[b & 0x0F]);
    return out + 2;
}

}  // namespace

std::uint16_t chksum(const unsigned char* begin, const unsigned char* end)
{
    std::uint32_t sum = 0;
    for (const unsigned char* p = begin; p != end; ++p) sum += *p;
    return static_cast<std::uint16_t>((0u - sum) & 0xFFFFu);
}

std::size_t encode_frame(std::uint8_t ver, std::uint8_t adr, std::uint8_t cid1, std::uint8_t cid2,
                         const std::uint8_t* info, std::size_t len, unsigned char* out)
{
    const auto lenid = static_cast<std::uint16_t>(2 * len);
    const auto length = static_cast<std::uint16_t>((lchksum(lenid) << 12) | lenid);
    unsigned char* p = out;
    *p++ = kSoi;
    p = put_byte(p, ver);
    p = put_byte(p, adr);
    p = put_byte(p, cid1);
    p = put_byte(p, cid2);
    p = put_byte(p, static_cast<std::uint8_t>(length >> 8));
    p = put_byte(p, static_cast<std::uint8_t>(length & 0xFF));
    for (std::size_t k = 0; k < len; ++k) p = put_byte(p, info[k]);
    const std::uint16_t sum = chksum(out + 1, p);
    p = put_byte(p, static_cast<std::uint8_t>(sum >> 8));
    p = put_byte(p, static_cast<std::uint8_t>(sum & 0xFF));
    *p++ = kEoi;
    return static_cast<std::size_t>(p - out);
}

std::size_t find_mark(const unsigned char* p, std::size_t n)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i soi = _mm_set1_epi8(static_cast<char>(kSoi));
    const __m128i eoi = _mm_set1_epi8(static_cast<char>(kEoi));
    for (; n - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const int m =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, soi), _mm_cmpeq_epi8(x, eoi)));
        if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
    if (i != n && n >= 16) {
        // The last sixteen bytes, those already looked at shifted out.
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(
                           _mm_or_si128(_mm_cmpeq_epi8(x, soi), _mm_cmpeq_epi8(x, eoi)))) >>
                       (16 - (n - i));
        return m != 0 ? i + static_cast<std::size_t>(__builtin_ctz(m)) : n;
    }
#endif
    for (; n - i >= 8; i += 8) {
        const std::uint64_t x = load_le64(p + i);
        // A byte of x equal to SOI or EOI becomes zero in one of these.
        const std::uint64_t a = x ^ (kSoi * kOnes);
        const std::uint64_t b = x ^ (kEoi * kOnes);
        // The lowest flagged byte is the first zero byte; flags above it may be
        // borrows, which do not matter.
        const std::uint64_t z = ((a - kOnes) & ~a & kHigh) | ((b - kOnes) & ~b & kHigh);
        if (z != 0) return i + static_cast<std::size_t>(__builtin_ctzll(z)) / 8;
    }
    for (; i < n; ++i)
        if (p[i] == kSoi || p[i] == kEoi) return i;
    return n;
}

FrameDecoder::FrameDecoder(int adr) : adr_(adr) {}

void FrameDecoder::grow(std::vector<unsigned char>& buf, std::size_t n, std::size_t most)
{
    std::size_t size = 64;
    while (size < n) size *= 2;
    buf.resize(size < most ? size : most);
}

inline bool FrameDecoder::accept(const unsigned char* text, std::size_t n, FrameEvent& ev)
{
    if ((n & 1u) != 0) return false;  // LENID odd
    unsigned char* const decoded = decoded_.data();
    std::uint32_t sum = 0;
    if (!decode_text(text, n, decoded, sum)) return false;
    // decoded_ holds VER ADR CID1 CID2 LENGTH(hi, lo) INFO CHKSUM(hi, lo).
    // LCHKSUM makes the four nibbles of LENGTH sum to a multiple of 16.
    const unsigned length = (unsigned{decoded[4]} << 8) | decoded[5];
    if (((length + (length >> 4) + (length >> 8) + (length >> 12)) & 0x0Fu) != 0) return false;
    const unsigned lenid = length & 0x0FFFu;
    const std::size_t info = lenid / 2u;
    const unsigned given =
        (unsigned{decoded[kDecodedHeader + info]} << 8) | decoded[kDecodedHeader + info + 1];
    if (((sum + given) & 0xFFFFu) != 0) return false;

    decoded[4] = static_cast<unsigned char>(lenid & 0xFF);
    decoded[5] = static_cast<unsigned char>(lenid >> 8);
    decoded_size_ = kDecodedHeader + info;
    text_ = text;
    text_size_ = n;
    ++stats_.frames;
    if (adr_ != kAnyAdr && decoded[1] != adr_) {
        ++stats_.other_adr_frames;
        ev = FrameEvent::kOtherAdr;
        return true;
    }
    ev = FrameEvent::kGood;
    return true;
}

FrameEvent FrameDecoder::check(const unsigned char* text, std::size_t n)
{
    FrameEvent ev;
    if (n >= kMinFrame - 2 && n == 16 + lenid_of(text)) {
        room_for(n);
        if (accept(text, n, ev)) return ev;
    }
    return damaged(text, n, nullptr, 0, damage_of(text, n));
}

// Only damaged frames come here: the good path never looks at the kinds.
std::uint64_t DamageCounts::*FrameDecoder::damage_of(const unsigned char* text, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        if (kNibble[text[k]] == kBadHex) return &DamageCounts::not_hex;
    if (n < kMinFrame - 2) return &DamageCounts::bad_length;
    const unsigned length = (unsigned{kNibble[text[8]]} << 12) | (unsigned{kNibble[text[9]]} << 8) |
                            (unsigned{kNibble[text[10]]} << 4) | kNibble[text[11]];
    if (lchksum(static_cast<std::uint16_t>(length & 0x0FFFu)) != (length >> 12))
        return &DamageCounts::bad_lchksum;
    if ((n & 1u) != 0 || n != 16 + (length & 0x0FFFu)) return &DamageCounts::bad_length;
    return &DamageCounts::bad_chksum;
}

std::size_t FrameDecoder::whole_frame(const unsigned char* p, std::size_t avail, FrameEvent& ev)
{
    if (avail < kMinFrame - 1) return 0;
    const std::size_t n = 16 + lenid_of(p);
    if (n >= avail || p[n] != kEoi) return 0;
    // Growing is a tail call apart: the frame path saves no registers for it.
    if (n > decoded_room_) return grown_whole_frame(p, avail, ev);
    if (!accept(p, n, ev)) return 0;
    return n + 1;
}

std::size_t FrameDecoder::grown_whole_frame(const unsigned char* p, std::size_t avail,
                                            FrameEvent& ev)
{
    room_for(16 + lenid_of(p));
    return whole_frame(p, avail, ev);
}

std::size_t FrameDecoder::rest_of_frame(const unsigned char* p, std::size_t avail, FrameEvent& ev)
{
    // Characters copied past held_ are only kept once the frame is taken.
    if (held_ < 12) {
        if (avail < 12 - held_) return 0;
        hold(12);
        std::memcpy(held_text_.data() + held_, p, 12 - held_);
    }
    const std::size_t n = 16 + lenid_of(held_text_.data());
    if (n < held_) return 0;
    const std::size_t need = n - held_;
    if (need >= avail || p[need] != kEoi) return 0;
    hold(n);
    std::memcpy(held_text_.data() + held_, p, need);
    room_for(n);
    if (!accept(held_text_.data(), n, ev)) return 0;
    return need + 1;
}

}  // namespace yd
