// SPDX-License-Identifier: MIT
#pragma once

// The line as the unit and its master speak it, built here from the frame
// format alone and on purpose sharing no code with host/standin: an encoder,
// a decoder, the order evidence by which a late answer is withheld, and a
// seeded generator of whole conversations.
//
//   SOI '~' | VER ADR CID1 CID2/RTN (2 hex each) | LENGTH (4 hex: LCHKSUM
//   nibble, 12-bit LENID = INFO hex characters) | INFO (hex) | CHKSUM (4 hex,
//   two's complement of the sum of the characters after SOI) | EOI CR
//
// Hex is sent in upper case only; nothing generated here holds a lower-case
// hex letter, so a decoder that takes either case reads the same frames.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace linemodel {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kSoi = 0x7E;
constexpr unsigned char kEoi = 0x0D;
// Characters between SOI and EOI of the longest frame: header 12, LENID at
// most 4095, CHKSUM 4. A frame running past it is damaged.
constexpr std::size_t kMaxText = 12 + 4095 + 4;
constexpr std::uint8_t kUnitCid1 = 0x60;

// ---------------------------------------------------------------------------
// Encoder

inline char hex_digit(unsigned v)
{
    return "0123456789ABCDEF"[v & 0x0Fu];
}

inline void put_hex(std::string& s, unsigned byte)
{
    s.push_back(hex_digit(byte >> 4));
    s.push_back(hex_digit(byte));
}

/** LCHKSUM: the nibbles of LENID summed, mod 16, inverted, plus one. */
inline unsigned lchksum(unsigned lenid)
{
    const unsigned sum = (lenid & 0x0Fu) + ((lenid >> 4) & 0x0Fu) + ((lenid >> 8) & 0x0Fu);
    return (~sum + 1u) & 0x0Fu;
}

/** CHKSUM of the characters [begin, end). */
inline unsigned chksum(const std::string& s, std::size_t begin, std::size_t end)
{
    unsigned sum = 0;
    for (std::size_t k = begin; k < end; ++k) sum += static_cast<unsigned char>(s[k]);
    return (~sum + 1u) & 0xFFFFu;
}

/** One frame: a command (CID2) or an answer (RTN) with its INFO bytes. */
struct Frame {
    std::uint8_t ver = 0x20;
    std::uint8_t adr = 1;
    std::uint8_t cid1 = kUnitCid1;
    std::uint8_t cid2 = 0x42;  // CID2 of a command, RTN of an answer
    Bytes info;
};

/** The text between SOI and CHKSUM of f, its LENGTH as given. */
inline std::string frame_head(const Frame& f, unsigned length)
{
    std::string s;
    put_hex(s, f.ver);
    put_hex(s, f.adr);
    put_hex(s, f.cid1);
    put_hex(s, f.cid2);
    put_hex(s, length >> 8);
    put_hex(s, length & 0xFFu);
    for (const unsigned char b : f.info) put_hex(s, b);
    return s;
}

/** SOI, text, CHKSUM of the text, EOI. */
inline std::string close_frame(const std::string& text)
{
    std::string s = "~" + text;
    const unsigned sum = chksum(s, 1, s.size());
    put_hex(s, sum >> 8);
    put_hex(s, sum & 0xFFu);
    s.push_back('\r');
    return s;
}

inline std::string encode(const Frame& f)
{
    const auto lenid = static_cast<unsigned>(2 * f.info.size());
    return close_frame(frame_head(f, (lchksum(lenid) << 12) | lenid));
}

// ---------------------------------------------------------------------------
// Decoder

/** A frame heard: a good one decoded, or a damaged one with the address its
 *  ADR characters name. */
struct Heard {
    bool good = false;
    // Good: VER ADR CID1 CID2/RTN, the INFO length in hex characters as a
    // 16-bit number low byte first, INFO.
    Bytes decoded;
    int adr = -1;         // good: ADR; damaged: readable ADR, else -1
    std::size_t at = 0;   // offset of its SOI in the line
    std::size_t end = 0;  // one past its last byte
    bool withheld = false;

    std::uint8_t cid1() const { return decoded[2]; }
    std::uint8_t cid2() const { return decoded[3]; }
    std::size_t info_size() const { return decoded.size() - 6; }
    /** A command carries CID2 0x41..0x7F; an answer RTN 0x00..0x06 or a
     *  device-defined 0x80..0xEF. */
    bool command() const { return good && cid2() >= 0x41 && cid2() <= 0x7F; }
    bool answer() const { return good && !command(); }
};

inline int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/** The text between SOI and EOI as heard: a good frame, or damaged. */
inline Heard check_text(const std::string& t)
{
    Heard h;
    const int a = t.size() >= 4 ? hex_value(static_cast<unsigned char>(t[2])) : -1;
    const int b = t.size() >= 4 ? hex_value(static_cast<unsigned char>(t[3])) : -1;
    h.adr = a < 0 || b < 0 ? -1 : a * 16 + b;
    if (t.size() < 16 || (t.size() & 1u) != 0) return h;
    for (const char c : t)
        if (hex_value(static_cast<unsigned char>(c)) < 0) return h;
    const auto byte_at = [&t](std::size_t k) {
        return static_cast<unsigned>(hex_value(static_cast<unsigned char>(t[k])) * 16 +
                                     hex_value(static_cast<unsigned char>(t[k + 1])));
    };
    const unsigned length = byte_at(8) << 8 | byte_at(10);
    const unsigned lenid = length & 0x0FFFu;
    if ((length >> 12) != lchksum(lenid)) return h;
    if (t.size() != 16 + lenid) return h;
    const unsigned given = byte_at(t.size() - 4) << 8 | byte_at(t.size() - 2);
    std::string whole = "~" + t;
    if (chksum(whole, 1, whole.size() - 4) != given) return h;
    h.good = true;
    for (std::size_t k = 0; k < 8; k += 2)
        h.decoded.push_back(static_cast<unsigned char>(byte_at(k)));
    h.decoded.push_back(static_cast<unsigned char>(lenid & 0xFFu));
    h.decoded.push_back(static_cast<unsigned char>(lenid >> 8));
    for (std::size_t k = 12; k + 4 < t.size(); k += 2)
        h.decoded.push_back(static_cast<unsigned char>(byte_at(k)));
    return h;
}

/** Every frame of the line in order. Bytes outside a frame are skipped; an
 *  SOI inside a frame ends it as damaged and begins the next; a frame past
 *  the longest one is damaged and what follows it up to the next SOI is
 *  skipped; a frame the line ends in is damaged. */
inline std::vector<Heard> hear(const Bytes& line)
{
    std::vector<Heard> out;
    bool in_frame = false;
    std::string text;
    std::size_t at = 0;
    const auto emit = [&](Heard h, std::size_t end) {
        h.at = at;
        h.end = end;
        out.push_back(std::move(h));
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = line[i];
        if (!in_frame) {
            if (c == kSoi) {
                in_frame = true;
                text.clear();
                at = i;
            }
            continue;
        }
        if (c == kSoi) {
            Heard h = check_text(text);
            h.good = false;  // no EOI
            h.decoded.clear();
            emit(h, i);
            text.clear();
            at = i;
            continue;
        }
        if (c == kEoi) {
            emit(check_text(text), i + 1);
            in_frame = false;
            continue;
        }
        text.push_back(static_cast<char>(c));
        if (text.size() > kMaxText) {
            Heard h = check_text(text);
            h.good = false;
            h.decoded.clear();
            emit(h, i + 1);
            in_frame = false;
        }
    }
    if (in_frame) {
        Heard h = check_text(text);
        h.good = false;
        h.decoded.clear();
        emit(h, line.size());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Order evidence

/** The INFO sizes of an RTN 0 answer to a CID1 0x60 query: 0x42 carries 18
 *  values (36 bytes), one more with a data flag or the polled layout's count
 *  byte, two with both; 0x43 10; 0x44 36; 0x47 33. Empty for anything else. */
inline std::vector<std::size_t> answer_sizes(std::uint8_t query)
{
    switch (query) {
        case 0x42: return {36, 37, 38};
        case 0x43: return {10};
        case 0x44: return {36};
        case 0x47: return {33};
        default: return {};
    }
}

// Whether a damaged frame whose ADR characters cannot be read counts as a
// damaged frame of every address for the evidence: the host tells every
// device of such a frame (process_error), so its exchange may have been
// any address's.
constexpr bool kUnreadableDamageIsEveryAddress = true;

/** Marks the answers the host withholds on order evidence, per address:
 *  two commands to the address with no answer and no damaged frame of it
 *  between them, the last two such A then B, A != B, both CID1 0x60
 *  queries; then, before the next command to it, the next two frames of it
 *  are RTN 0 CID1 0x60 answers, the first of a size A's answer has, the
 *  second of a size B's has, their INFO not the same bytes. The first is
 *  A's late answer: withheld. Returns how many were withheld at each
 *  address. */
inline std::array<unsigned, 256> mark_withheld(std::vector<Heard>& heard)
{
    struct State {
        int prev = -1;             // the command before the last, (CID1 << 8) | CID2
        int last = -1;             // the last command
        bool settled = true;       // an answer or a damaged frame since the last command
        std::ptrdiff_t held = -1;  // a first answer of the evidence, waiting for the second
    };
    std::array<State, 256> st{};
    std::array<unsigned, 256> withheld{};
    const auto is_query = [](int cmd) {
        if (cmd < 0 || (cmd >> 8) != kUnitCid1) return false;
        const int q = cmd & 0xFF;
        return q == 0x42 || q == 0x43 || q == 0x44 || q == 0x47;
    };
    const auto fits = [](const Heard& h, int cmd) {
        if (!h.answer() || h.cid2() != 0 || h.cid1() != kUnitCid1) return false;
        const auto sizes = answer_sizes(static_cast<std::uint8_t>(cmd & 0xFF));
        return std::find(sizes.begin(), sizes.end(), h.info_size()) != sizes.end();
    };
    const auto damage = [](State& s) {
        s.held = -1;  // handed over: the evidence is broken
        s.settled = true;
    };
    for (std::size_t i = 0; i < heard.size(); ++i) {
        Heard& h = heard[i];
        if (!h.good) {
            if (h.adr >= 0)
                damage(st[static_cast<std::size_t>(h.adr)]);
            else if (kUnreadableDamageIsEveryAddress)
                for (State& s : st) damage(s);
            continue;
        }
        State& s = st[static_cast<std::size_t>(h.adr)];
        if (h.command()) {
            s.held = -1;
            const int cmd = h.cid1() << 8 | h.cid2();
            s.prev = s.settled ? -1 : s.last;
            s.last = cmd;
            s.settled = false;
            continue;
        }
        if (s.held >= 0) {
            Heard& first = heard[static_cast<std::size_t>(s.held)];
            if (fits(h, s.last) && !std::equal(first.decoded.begin() + 6, first.decoded.end(),
                                               h.decoded.begin() + 6, h.decoded.end())) {
                first.withheld = true;
                ++withheld[static_cast<std::size_t>(h.adr)];
            }
            s.held = -1;
        } else if (!s.settled && is_query(s.prev) && is_query(s.last) && s.prev != s.last &&
                   fits(h, s.prev)) {
            s.held = static_cast<std::ptrdiff_t>(i);
        }
        s.settled = true;
    }
    return withheld;
}

}  // namespace linemodel
