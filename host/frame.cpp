// SPDX-License-Identifier: MIT
#include "host/frame.h"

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

// Decodes pairs of hex characters into out, adding the characters to sum;
// non-zero when one was not hex.
inline unsigned decode_pairs(const unsigned char* text, std::size_t pairs, unsigned char* out,
                             std::uint32_t& sum)
{
    unsigned bad = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
        const unsigned a = text[2 * k];
        const unsigned b = text[2 * k + 1];
        sum += a + b;
        const unsigned hi = kNibble[a];
        const unsigned lo = kNibble[b];
        bad |= hi | lo;
        out[k] = static_cast<unsigned char>((hi << 4) | (lo & 0x0Fu));
    }
    return bad & kBadHex;
}

// Eight characters at a time in a 64-bit word, first character in the low
// byte whatever the machine's byte order; loads and stores through memcpy,
// so no alignment is assumed.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHigh = 0x80 * kOnes;
constexpr std::uint64_t kLanes16 = 0x00FF00FF00FF00FFu;

inline std::uint64_t load_le64(const unsigned char* p)
{
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x = __builtin_bswap64(x);
#endif
    return x;
}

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

inline std::uint32_t fold16(std::uint64_t lanes)
{
    return static_cast<std::uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                      ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
}

// decode_pairs for long runs: sixteen or eight characters at a time, the rest
// pair by pair.
inline unsigned decode_hex(const unsigned char* text, std::size_t pairs, unsigned char* out,
                           std::uint32_t& sum)
{
    std::size_t k = 0;
    std::uint64_t bad = 0;
#if defined(__SSE2__)
    // Sixteen characters at a time; signed byte compares suffice because a
    // byte from 0x80 up is negative and so neither a digit nor a letter.
    const __m128i nibble_mask = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    __m128i wide_sum = _mm_setzero_si128();
    int all_valid = 0xFFFF;
    for (; pairs - k >= 8; k += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * k));
        wide_sum = _mm_add_epi64(wide_sum, _mm_sad_epu8(x, _mm_setzero_si128()));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                            _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
        const __m128i l = _mm_or_si128(x, _mm_set1_epi8(0x20));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(l, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(l, _mm_set1_epi8('f' + 1)));
        all_valid &= _mm_movemask_epi8(_mm_or_si128(digit, letter));
        const __m128i nib =
            _mm_add_epi8(_mm_and_si128(x, nibble_mask), _mm_and_si128(letter, nine));
        // Each 16-bit lane holds a pair, first character low: make it one byte.
        const __m128i b =
            _mm_or_si128(_mm_and_si128(_mm_slli_epi16(nib, 4), low_bytes), _mm_srli_epi16(nib, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(b, b));
    }
    sum += static_cast<std::uint32_t>(_mm_cvtsi128_si32(wide_sum)) +
           static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(wide_sum, 8)));
    if (all_valid != 0xFFFF) bad = 1;
#endif
    while (pairs - k >= 4) {
        // Sixteen-bit lanes of character sums; folded before one can overflow.
        std::uint64_t lanes = 0;
        const std::size_t stop = (pairs - k) / 4 > 64 ? k + 4 * 64 : k + (pairs - k) / 4 * 4;
        for (; k < stop; k += 4) {
            const std::uint64_t x = load_le64(text + 2 * k);
            lanes += (x & kLanes16) + ((x >> 8) & kLanes16);
            bad |= decode_word(x, out + k);
        }
        sum += fold16(lanes);
    }
    const unsigned rest = decode_pairs(text + 2 * k, pairs - k, out + k, sum);
    return (bad != 0 ? 1u : 0u) | rest;
}

constexpr char kDigits[] = "0123456789ABCDEF";

inline unsigned char* put_byte(unsigned char* out, std::uint8_t b)
{
    out[0] = static_cast<unsigned char>(kDigits[b >> 4]);
    out[1] = static_cast<unsigned char>(kDigits[b & 0x0F]);
    return out + 2;
}

}  // namespace

std::uint8_t lchksum(std::uint16_t lenid)
{
    const unsigned sum = (lenid & 0x0Fu) + ((lenid >> 4) & 0x0Fu) + ((lenid >> 8) & 0x0Fu);
    return static_cast<std::uint8_t>((0u - sum) & 0x0Fu);
}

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

FrameEvent FrameDecoder::check(const unsigned char* text, std::size_t n)
{
    // Header 12 characters, CHKSUM 4.
    if (n < kMinFrame - 2) return damaged();
    std::uint32_t sum = 0;
    unsigned char head[6];
    if (decode_hex(text, 6, head, sum) != 0) return damaged();
    const auto lenid = static_cast<std::uint16_t>(((head[4] & 0x0F) << 8) | head[5]);
    if ((head[4] >> 4) != lchksum(lenid) || (lenid & 1u) != 0 || n != 16u + lenid) return damaged();
    const std::size_t info = lenid / 2u;
    if (decode_hex(text + 12, info, decoded_ + kDecodedHeader, sum) != 0) return damaged();
    std::uint32_t unused = 0;
    unsigned char given[2];
    if (decode_pairs(text + n - 4, 2, given, unused) != 0) return damaged();
    if (((unsigned{given[0]} << 8) | given[1]) != ((0u - sum) & 0xFFFFu)) return damaged();

    decoded_[0] = head[0];
    decoded_[1] = head[1];
    decoded_[2] = head[2];
    decoded_[3] = head[3];
    decoded_[4] = static_cast<unsigned char>(lenid & 0xFF);
    decoded_[5] = static_cast<unsigned char>(lenid >> 8);
    decoded_size_ = kDecodedHeader + info;
    text_ = text;
    text_size_ = n;
    ++stats_.frames;
    if (adr_ != kAnyAdr && head[1] != adr_) {
        ++stats_.other_adr_frames;
        return FrameEvent::kOtherAdr;
    }
    return FrameEvent::kGood;
}

}  // namespace yd
