// SPDX-License-Identifier: MIT
#include "host/standin/frame.h"
#include "support/param_names.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

std::string text_of(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

/** What a decoder reported: one letter per frame (G good, O other address,
 *  D damaged) and the decoded bytes of the good and other-address ones. */
struct Seen {
    std::string events;
    std::vector<Bytes> frames;
};

// Holds a reference, so each temporary Collect that decode() passes to feed() and finish() adds to
// the same Seen, and the const call operator can still change it.
struct Collect {
    Seen& seen;
    void operator()(yd::FrameEvent ev, const unsigned char* decoded, std::size_t size) const
    {
        switch (ev) {
            case yd::FrameEvent::kGood: seen.events += 'G'; break;
            case yd::FrameEvent::kOtherAdr: seen.events += 'O'; break;
            case yd::FrameEvent::kDamaged: seen.events += 'D'; break;
        }
        if (ev == yd::FrameEvent::kDamaged) {
            // A damaged frame comes with no bytes at all, so only its letter is kept; frames can
            // therefore be shorter than events, and an index in one is not an index in the other.
            EXPECT_EQ(decoded, nullptr);
            EXPECT_EQ(size, 0u);
        } else {
            // Copies the bytes during the callback, so the later comparisons do not depend on what
            // the decoder does with its buffer afterwards.
            seen.frames.emplace_back(decoded, decoded + size);
        }
    }
};

/** Feeds input in pieces of at most chunk bytes (0: all at once). */
Seen decode(yd::FrameDecoder& d, const std::string& input, std::size_t chunk, bool finish)
{
    Seen seen;
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    // With chunk 0 the step is larger than the input, so the loop runs once and std::min cuts the
    // piece to the whole input. A step of 0 would never advance i. With chunk 7 a frame of 22
    // bytes goes in as pieces of 7, 7, 7 and 1.
    const std::size_t step = chunk == 0 ? input.size() + 1 : chunk;
    for (std::size_t i = 0; i < input.size(); i += step)
        d.feed(p + i, std::min(step, input.size() - i), Collect{seen});
    // Without finish() a frame still lacking its EOI stays open and gives no event; with it, the
    // end of the input ends that frame as damaged.
    if (finish) d.finish(Collect{seen});
    return seen;
}

// Frames worked out by hand: CHKSUM is the two's complement of the ASCII sum
// of the characters between SOI and CHKSUM, e.g. "200160420000" sums to
// 591 = 0x024F, so CHKSUM is 0x10000 - 0x024F = 0xFDB1.
struct KnownFrame {
    const char* name;
    std::uint8_t ver, adr, cid1, cid2;
    Bytes info;
    // The whole frame as sent, SOI and EOI included.
    const char* line;
};

// The LENGTH field is the LCHKSUM digit followed by three digits of LENID, and LENID counts INFO
// characters, two per byte. Two INFO bytes give LENID 0x004, digit sum 4 and LCHKSUM 16 - 4 = 0xC,
// hence "C004". Seven bytes give 0x00E, sum 14 and "200E". 38 bytes give 0x04C, whose digits sum
// to 16, so the LCHKSUM is 0.
const KnownFrame kKnown[] = {
    {"command_without_info", 0x20, 0x01, 0x60, 0x42, {}, "~200160420000FDB1\r"},
    {"answer_of_two_bytes", 0x20, 0x01, 0x60, 0x00, {0x12, 0x34}, "~20016000C0041234FCD6\r"},
    {"set_time",
     0x21,
     0x0A,
     0x60,
     0x4E,
     {0x07, 0xEA, 0x0C, 0x12, 0x0A, 0x1E, 0x05},
     "~210A604E200E07EA0C120A1E05FA67\r"},
    {"lenid_0x012_gives_D012",
     0x20,
     0x01,
     0x60,
     0x00,
     {0, 1, 2, 3, 4, 5, 6, 7, 8},
     "~20016000D012000102030405060708FA1C\r"},
    {"lenid_0x04C_gives_lchksum_0",
     0x20,
     0x01,
     0x60,
     0x00,
     {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C,
      0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
      0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
     "~20016000004C808182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9FA0A1"
     "A2A3A4A5EC97\r"},
    {"broadcast_address_and_ff_bytes",
     0x20,
     0xFF,
     0x2A,
     0x51,
     {0xFF, 0x00},
     "~20FF2A51C004FF00FC76\r"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KnownFrame; without it a failing case would be printed as raw bytes.
void PrintTo(const KnownFrame& k, std::ostream* os)
{
    *os << k.name;
}

Bytes decoded_form(const KnownFrame& k)
{
    // The decoded form has LENID as a plain number, low byte first and without its LCHKSUM, unlike
    // the line, where the high digit comes first. 38 INFO bytes give 76 = 0x004C, stored as 4C 00.
    const auto lenid = static_cast<unsigned>(2 * k.info.size());
    Bytes d{k.ver,
            k.adr,
            k.cid1,
            k.cid2,
            static_cast<unsigned char>(lenid & 0xFF),
            static_cast<unsigned char>(lenid >> 8)};
    d.insert(d.end(), k.info.begin(), k.info.end());
    return d;
}

class KnownFrames : public ::testing::TestWithParam<KnownFrame> {};

TEST_P(KnownFrames, EncodeGivesTheFrameWorkedOutByHand)
{
    const KnownFrame& k = GetParam();
    // Four spare bytes follow the frame. 0xAA is neither a hex character nor SOI or EOI, so a
    // frame character written one place too far changes out[n], the one spare byte checked below.
    Bytes out(yd::encoded_size(k.info.size()) + 4, 0xAA);
    const std::size_t n =
        yd::encode_frame(k.ver, k.adr, k.cid1, k.cid2, k.info.data(), k.info.size(), out.data());
    EXPECT_EQ(n, yd::encoded_size(k.info.size()));
    EXPECT_EQ(text_of(Bytes(out.begin(), out.begin() + static_cast<long>(n))), k.line);
    EXPECT_EQ(out[n], 0xAA) << "wrote past the frame";
}

TEST_P(KnownFrames, DecodeGivesVerAdrCidLenidLowFirstAndInfo)
{
    const KnownFrame& k = GetParam();
    // The decoder listens on the frame's own ADR; with another one the event would be O instead of
    // G.
    yd::FrameDecoder d(k.adr);
    const Seen seen = decode(d, k.line, 0, true);
    EXPECT_EQ(seen.events, "G");
    // Stops the test here if no frame was stored, because the next line indexes the first one.
    ASSERT_EQ(seen.frames.size(), 1u);
    EXPECT_EQ(seen.frames[0], decoded_form(k));
    EXPECT_EQ(d.stats().frames, 1u);
    EXPECT_EQ(d.stats().bad_frames, 0u);
    EXPECT_FALSE(d.in_frame());
}

INSTANTIATE_TEST_SUITE_P(Frames, KnownFrames, ::testing::ValuesIn(kKnown), ByName());

// The digits of 0x04C sum to 4 + 12 = 16, where a bare 16 - 0 would give 16 and not fit one hex
// digit; the result has to wrap to 0.
TEST(FrameChecksums, LchksumIsTheNegatedNibbleSumAndZeroWhenItIsAMultipleOf16)
{
    EXPECT_EQ(yd::lchksum(0x000), 0x0);
    EXPECT_EQ(yd::lchksum(0x012), 0xD);
    EXPECT_EQ(yd::lchksum(0x04C), 0x0);
    EXPECT_EQ(yd::lchksum(0xFFF), 0x3);  // 45 = 0x2D: 16 - 0xD
    EXPECT_EQ(yd::lchksum(0x888), 0x8);  // 24 -> 8
}

// A frame for ADR 01 with the given characters between SOI and CHKSUM; the
// CHKSUM is right for them unless the case says otherwise.
std::string framed(const std::string& body)
{
    // The sum runs over the characters as given, upper or lower case, hex or not. That lets a case
    // damage one field while the CHKSUM still matches.
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    // Four hex digits and the terminating NUL; %04X keeps leading zeros, so the field does not
    // shrink for a small value.
    char sum[5];
    std::snprintf(sum, sizeof sum, "%04X", yd::chksum(p, p + body.size()));
    return "~" + body + sum + "\r";
}

TEST(FrameRoundTrip, EncodedFramesDecodeToTheirContentForEveryInfoLength)
{
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 rng(1363);
    // These lengths are tried whatever the random draw gives: no INFO, one byte, the 38 bytes
    // whose LCHKSUM is 0, and the longest INFO allowed.
    std::vector<std::size_t> lengths{0, 1, 38, yd::kMaxInfo};
    for (int k = 0; k < 300; ++k)
        lengths.push_back(std::uniform_int_distribution<std::size_t>(0, yd::kMaxInfo)(rng));
    // Draws int and casts afterwards, since the standard does not allow character types for this
    // distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> chunk(1, 700);
    for (const std::size_t len : lengths) {
        Bytes info(len);
        for (auto& b : info) b = static_cast<unsigned char>(byte(rng));
        const auto ver = static_cast<std::uint8_t>(byte(rng));
        const auto adr = static_cast<std::uint8_t>(byte(rng));
        const auto cid1 = static_cast<std::uint8_t>(byte(rng));
        const auto cid2 = static_cast<std::uint8_t>(byte(rng));
        Bytes line(yd::encoded_size(len));
        // The buffer has exactly encoded_size(len) bytes, so the returned count has to match it
        // before the characters are looked at.
        ASSERT_EQ(yd::encode_frame(ver, adr, cid1, cid2, info.data(), len, line.data()),
                  line.size());
        // Leaves out the first and last characters, SOI and EOI. Everything between has to be a
        // digit or an upper-case letter: the decoder takes lower case too, so decoding alone would
        // not notice a change of case.
        for (std::size_t i = 1; i + 1 < line.size(); ++i)
            ASSERT_TRUE(std::isdigit(line[i]) || (line[i] >= 'A' && line[i] <= 'F'))
                << "length " << len << " character " << i;

        yd::FrameDecoder d(adr);
        const Seen seen = decode(d, text_of(line), chunk(rng), true);
        // Exactly "G" also means that one frame was stored, which seen.frames[0] below relies on.
        ASSERT_EQ(seen.events, "G") << "length " << len;
        // Same layout as decoded_form(). The long lengths reach the high LENID byte, which stays 0
        // in the known frames: 200 bytes give 400 = 0x190, stored as 90 01.
        Bytes want{ver,
                   adr,
                   cid1,
                   cid2,
                   static_cast<unsigned char>((2 * len) & 0xFF),
                   static_cast<unsigned char>((2 * len) >> 8)};
        want.insert(want.end(), info.begin(), info.end());
        EXPECT_EQ(seen.frames[0], want) << "length " << len;
    }
}

// Has to be defined before kDamaged, whose initialisers copy it; within one source file such
// objects are initialised in order of definition. Placed after a damaged frame, it shows that the
// decoder picks up again at the next SOI.
const std::string kGood = "~20016000C0041234FCD6\r";  // INFO 12 34

struct DamagedCase {
    const char* name;
    // A std::string rather than a C string, because the noise case contains a NUL byte, kept by
    // giving its length of 4 explicitly.
    std::string input;
    // Also the expected state at the end: the test takes a case with false here to end inside a
    // frame.
    bool finish;
    const char* events;
    // Skipped bytes are those outside any frame. The noise case has 2 + 4 + 2 = 8. In the overrun
    // case 12 header, 4095 INFO and 4 CHKSUM characters make 4111, so the 4112th zero and the EOI
    // after it are the 2 skipped. The nested damage counts stay empty here and are compared
    // through kinds instead.
    yd::LineStats stats;  // frames, bad_frames, other_adr_frames, skipped_bytes
    const char* kinds;    // the damaged frames by kind: "bad_length*2", …
};

// The non-zero kinds of damage, "kind" or "kind*n", joined by commas.
std::string kinds_of(const yd::DamageCounts& d)
{
    std::string out;
    // The order of this table fixes the order of the names in the result, so an expected string
    // with several kinds has to follow it.
    const std::pair<const char*, std::uint64_t> all[] = {
        {"not_hex", d.not_hex},       {"bad_lchksum", d.bad_lchksum}, {"bad_length", d.bad_length},
        {"bad_chksum", d.bad_chksum}, {"no_eoi", d.no_eoi},           {"overrun", d.overrun}};
    for (const auto& [name, n] : all) {
        if (n == 0) continue;
        if (!out.empty()) out += ',';
        out += name;
        if (n > 1) out += "*" + std::to_string(n);
    }
    return out;
}

// CHKSUM covers the characters as received. Upper-case "20016000C004ABCD" sums to 874 = 0x36A,
// giving FC96; its five letters in lower case add 5 * 32 = 160, giving 0x40A and FBF6. The
// mismatch case uses substr(17) to drop SOI and 16 body characters, leaving just "FC96\r". An SOI
// inside a frame ends that frame and opens the next, so nothing is skipped there. Damage goes
// before address: a bad CHKSUM for ADR 02 is D, not O.
const DamagedCase kDamaged[] = {
    {"noise_between_frames_is_skipped",
     "xy" + kGood + std::string("\n\0ab", 4) + kGood + "zz",
     true,
     "GG",
     {2, 0, 0, 8, {}},
     ""},
    {"bad_lchksum",
     framed("20016000D0041234") + kGood,
     true,
     "DG",
     {1, 1, 0, 0, {}},
     "bad_lchksum"},
    {"bad_chksum", "~20016000C0041234FCD7\r" + kGood, true, "DG", {1, 1, 0, 0, {}}, "bad_chksum"},
    {"odd_lenid", framed("20016000D003123") + kGood, true, "DG", {1, 1, 0, 0, {}}, "bad_length"},
    {"lenid_longer_than_info",
     framed("20016000A0061234") + kGood,
     true,
     "DG",
     {1, 1, 0, 0, {}},
     "bad_length"},
    {"lenid_shorter_than_info",
     framed("20016000E002123456") + kGood,
     true,
     "DG",
     {1, 1, 0, 0, {}},
     "bad_length"},
    {"non_hex_in_info",
     framed("20016000C00412G4") + kGood,
     true,
     "DG",
     {1, 1, 0, 0, {}},
     "not_hex"},
    {"non_hex_in_header",
     framed("2001600 C0041234") + kGood,
     true,
     "DG",
     {1, 1, 0, 0, {}},
     "not_hex"},
    {"non_hex_in_chksum",
     "~20016000C0041234FCDX\r" + kGood,
     true,
     "DG",
     {1, 1, 0, 0, {}},
     "not_hex"},
    {"too_short", "~\r~2001\r" + kGood, true, "DDG", {1, 2, 0, 0, {}}, "bad_length*2"},
    {"soi_inside_a_frame_ends_it",
     "~20016000C00412" + kGood,
     true,
     "DG",
     {1, 1, 0, 0, {}},
     "no_eoi"},
    {"frame_without_eoi_at_end_of_capture",
     kGood + "~20016000C004",
     true,
     "GD",
     {1, 1, 0, 0, {}},
     "no_eoi"},
    {"unfinished_frame_waits_without_finish",
     kGood + "~20016000C004",
     false,
     "G",
     {1, 0, 0, 0, {}},
     ""},
    {"past_4095_info_characters_is_dropped",
     "~" + std::string(4112, '0') + "\r" + kGood,
     true,
     "DG",
     {1, 1, 0, 2, {}},
     "overrun"},
    {"4095_info_characters_with_eoi_is_one_damaged_frame",
     framed("200160003FFF" + std::string(4095, '0')) + kGood,
     true,
     "DG",
     {1, 1, 0, 0, {}},
     "bad_length"},
    {"other_adr_is_counted_and_ignored",
     framed("20026000C0041234") + kGood,
     true,
     "OG",
     {2, 0, 1, 0, {}},
     ""},
    {"damaged_frame_of_another_adr_is_damaged",
     "~20026000C0041234FCD6\r",
     true,
     "D",
     {0, 1, 0, 0, {}},
     "bad_chksum"},
    {"lower_case_hex_accepted_chksum_as_received",
     "~20016000c004abcdfbf6\r",
     true,
     "G",
     {1, 0, 0, 0, {}},
     ""},
    {"lower_case_with_chksum_of_upper_case_is_damaged",
     "~20016000c004abcd" + framed("20016000C004ABCD").substr(17),
     true,
     "D",
     {0, 1, 0, 0, {}},
     "bad_chksum"},
    {"ver_is_not_checked", framed("99016000C0041234"), true, "G", {1, 0, 0, 0, {}}, ""},
    {"eoi_without_soi_is_skipped", "\r\r" + kGood, true, "G", {1, 0, 0, 2, {}}, ""},
};

void PrintTo(const DamagedCase& c, std::ostream* os)
{
    *os << c.name;
}

class DamagedInput : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedInput, GivesTheseEventsAndCountsInOneFeedAndByteByByte)
{
    const DamagedCase& c = GetParam();
    // The result may not depend on how the input is cut. Pieces of 7 split a plain frame into
    // "~200160", "00C0041" and so on, the second ending between the two digits of an INFO byte.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        yd::FrameDecoder d(0x01);
        const Seen seen = decode(d, c.input, chunk, c.finish);
        EXPECT_EQ(seen.events, c.events);
        EXPECT_EQ(d.stats().frames, c.stats.frames);
        EXPECT_EQ(d.stats().bad_frames, c.stats.bad_frames);
        EXPECT_EQ(d.stats().other_adr_frames, c.stats.other_adr_frames);
        EXPECT_EQ(d.stats().skipped_bytes, c.stats.skipped_bytes);
        EXPECT_EQ(kinds_of(d.stats().damaged), c.kinds);
        // Holds because the one case without finish() stops in the middle of a frame. A new case
        // that leaves finish false but ends after an EOI would fail here.
        EXPECT_EQ(d.in_frame(), !c.finish);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, DamagedInput, ::testing::ValuesIn(kDamaged), ByName());

TEST(FrameDecoderHex, EveryNonHexByteAnywhereInALongFrameMakesItDamaged)
{
    std::string good_info;
    // Walks through all 22 hex characters, both cases, and wraps, so the first 40 are the full set
    // and then its first 18.
    for (int k = 0; k < 40; ++k) good_info += "0123456789ABCDEFabcdef"[k % 22];
    good_info += good_info;  // 80 characters, LENID 0x050
    // LENID 0x050 is 80 characters; its digits sum to 5, so the LCHKSUM is 16 - 5 = 0xB.
    const std::string head = "20016000B050";
    yd::FrameDecoder d(0x01);
    // Shows that the unchanged frame is good, so each D below comes from the one replaced
    // character.
    ASSERT_EQ(decode(d, framed(head + good_info), 0, true).events, "G");
    for (int v = 0; v < 256; ++v) {
        const auto c = static_cast<unsigned char>(v);
        // SOI and EOI are left out because they would end the frame early instead of being a wrong
        // character in it.
        if (std::isxdigit(c) || c == yd::kSoi || c == yd::kEoi) continue;
        // Both ends of the INFO and places next to multiples of 8, 16, 32 and 64, where a decoder
        // that works in blocks would be most likely to miss a character.
        for (const int at : {0, 1, 7, 8, 15, 16, 17, 31, 32, 47, 63, 64, 71, 79}) {
            std::string info = good_info;
            info[static_cast<std::size_t>(at)] = static_cast<char>(c);
            yd::FrameDecoder bad(0x01);
            // framed() computes the CHKSUM over the changed text, so a wrong sum cannot be what
            // makes the frame damaged.
            ASSERT_EQ(decode(bad, framed(head + info), 0, true).events, "D")
                << "byte " << v << " at " << at;
        }
    }
}

TEST(FrameMarks, FindMarkGivesTheFirstSoiOrEoiForEveryLengthAndPlace)
{
    for (std::size_t n = 0; n <= 48; ++n) {
        Bytes b(n, '0');
        // With no mark present the result is the length itself, also for length 0.
        ASSERT_EQ(yd::find_mark(b.data(), n), n) << "length " << n;
        for (std::size_t at = 0; at < n; ++at)
            for (const unsigned char mark : {yd::kSoi, yd::kEoi}) {
                Bytes m = b;
                m[at] = mark;
                // Puts the other mark three places further on, so returning a later mark fails.
                // The XOR cancels the mark in use: for SOI, 0x7E ^ 0x0D ^ 0x7E leaves 0x0D, the
                // EOI.
                if (at + 3 < n) m[at + 3] = yd::kSoi ^ yd::kEoi ^ mark;
                ASSERT_EQ(yd::find_mark(m.data(), n), at) << "length " << n << " at " << at;
            }
    }
}

TEST(FrameDecoderAddress, AnyAdrTakesEveryAddressAsGood)
{
    yd::FrameDecoder d(yd::FrameDecoder::kAnyAdr);
    const Seen seen =
        decode(d, framed("20026000C0041234") + kGood + framed("20FE6000C0041234"), 0, true);
    EXPECT_EQ(seen.events, "GGG");
    ASSERT_EQ(seen.frames.size(), 3u);
    // Index 1 of the decoded form is ADR, after VER.
    EXPECT_EQ(seen.frames[0][1], 0x02);
    EXPECT_EQ(seen.frames[2][1], 0xFE);
    EXPECT_EQ(d.stats().other_adr_frames, 0u);
}

TEST(FrameDecoderText, ShowsTheCharactersAsReceivedDuringTheCallback)
{
    yd::FrameDecoder d(0x01);
    const std::string line = "~20016000c004abcdfbf6\r";
    std::string text;
    // The first five bytes, "~2001", do not complete a frame, so a callback here is a failure. The
    // split also means that text() has to join characters from two feeds.
    d.feed(reinterpret_cast<const unsigned char*>(line.data()), 5,
           [&](yd::FrameEvent, const unsigned char*, std::size_t) { ADD_FAILURE(); });
    d.feed(reinterpret_cast<const unsigned char*>(line.data()) + 5, line.size() - 5,
           [&](yd::FrameEvent, const unsigned char*, std::size_t) {
               // Copied inside the callback, the only time at which this test expects the text to
               // be there.
               text.assign(d.text(), d.text() + d.text_size());
           });
    // The text is the line without SOI and EOI: 20 of its 22 characters, with the CHKSUM included
    // and the lower case kept.
    EXPECT_EQ(text, line.substr(1, line.size() - 2));
}

// The ADR characters of a damaged frame, read where they can be: with the
// frame in one feed and split after every byte.
TEST(FrameDecoderDamagedAdr, NamesTheAddressOfADamagedFrameWhereItsCharactersAreHex)
{
    struct Case {
        const char* input;
        // The expected damaged_adr(), or -1 where no address can be read.
        int adr;
    };
    // A named string, because the table below keeps only the pointer from c_str().
    const std::string overrun = "~200A6000" + std::string(4100, '0');
    const Case cases[] = {
        {"~200A6000C0041234FCD7\r", 0x0A},  // bad CHKSUM
        {"~2003600~", 0x03},                // a new frame starts before this one ended
        {"~20", -1},                        // no ADR yet at the end of the input
        {"~20zz6000C0041234FCD7\r", -1},    // ADR not hex
        {"~20F1", 0xF1},                    // unfinished at the end of the input
        {overrun.c_str(), 0x0A},            // past 4095 INFO characters
    };
    for (const Case& c : cases) {
        const std::string in = c.input;
        for (const std::size_t piece : {in.size(), std::size_t{1}}) {
            yd::FrameDecoder d;
            std::vector<int> adrs;
            // Captures the decoder by reference and asks it for the address during the callback,
            // while the damaged frame is the current one.
            const auto on = [&](yd::FrameEvent ev, const unsigned char*, std::size_t) {
                if (ev == yd::FrameEvent::kDamaged) adrs.push_back(d.damaged_adr());
            };
            const auto* p = reinterpret_cast<const unsigned char*>(in.data());
            for (std::size_t at = 0; at < in.size(); at += piece)
                d.feed(p + at, std::min(piece, in.size() - at), on);
            d.finish(on);
            // Guards the call to front(), which is undefined on an empty vector.
            ASSERT_FALSE(adrs.empty()) << in.substr(0, 24);
            // Only the first damaged frame counts. In "~2003600~" the second SOI opens another
            // frame, which finish() then ends without an ADR.
            EXPECT_EQ(adrs.front(), c.adr) << in.substr(0, 24) << " in pieces of " << piece;
        }
    }
}

}  // namespace
