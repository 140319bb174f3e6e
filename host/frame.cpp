// SPDX-License-Identifier: MIT
#include "host/frame.h"

#include <array>

namespace yd {

namespace {

constexpr unsigned char kBadHex = 0x10;

// Value of a hex character in either case; kBadHex for any other byte.
constexpr std::array<unsigned char, 256> make_hex_table()
{
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kBadHex;
    for (unsigned c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
    for (unsigned c = 'A'; c <= 'F'; ++c) t[c] = static_cast<unsigned char>(c - 'A' + 10);
    for (unsigned c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
    return t;
}
constexpr std::array<unsigned char, 256> kHex = make_hex_table();
constexpr char kDigits[] = "0123456789ABCDEF";

// Decodes n hex pairs; the OR of every nibble, kBadHex set when one was not hex.
inline unsigned decode_hex(const unsigned char* text, std::size_t pairs, unsigned char* out)
{
    unsigned bad = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
        const unsigned hi = kHex[text[2 * k]];
        const unsigned lo = kHex[text[2 * k + 1]];
        bad |= hi | lo;
        out[k] = static_cast<unsigned char>((hi << 4) | (lo & 0x0F));
    }
    return bad & kBadHex;
}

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

FrameDecoder::FrameDecoder(int adr) : adr_(adr) {}

FrameEvent FrameDecoder::check(const unsigned char* text, std::size_t n)
{
    // Header 12 characters, CHKSUM 4.
    if (n < kMinFrame - 2) return damaged();
    unsigned char head[6];
    if (decode_hex(text, 6, head) != 0) return damaged();
    const auto lenid = static_cast<std::uint16_t>(((head[4] & 0x0F) << 8) | head[5]);
    if ((head[4] >> 4) != lchksum(lenid) || (lenid & 1u) != 0 || n != 16u + lenid) return damaged();
    unsigned char sum[2];
    if (decode_hex(text + n - 4, 2, sum) != 0) return damaged();
    if (((sum[0] << 8) | sum[1]) != chksum(text, text + n - 4)) return damaged();
    const std::size_t info = lenid / 2u;
    if (decode_hex(text + 12, info, decoded_ + kDecodedHeader) != 0) return damaged();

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
