// SPDX-License-Identifier: MIT
// The frame decoder on arbitrary line bytes. The stream is decoded twice, in
// one piece and in pieces of varying size, with the same events; every
// well-formed frame encodes back to its own text (in upper case) and that
// decodes to the same frame again.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

namespace {

struct Event {
    yd::FrameEvent ev;
    std::vector<unsigned char> decoded;
    bool operator==(const Event& o) const { return ev == o.ev && decoded == o.decoded; }
};

void round_trip(const unsigned char* decoded, std::size_t size, const unsigned char* text,
                std::size_t text_size)
{
    FUZZ_CHECK(decoded != nullptr && size >= yd::kDecodedHeader && size <= yd::kMaxDecoded);
    const auto lenid = static_cast<unsigned>(decoded[4] | (decoded[5] << 8));
    FUZZ_CHECK(lenid <= yd::kMaxLenid && lenid % 2 == 0);
    const std::size_t info = size - yd::kDecodedHeader;
    FUZZ_CHECK(info * 2 == lenid);
    FUZZ_CHECK(text != nullptr && text_size == 16 + lenid);

    std::vector<unsigned char> encoded(yd::encoded_size(info));
    const std::size_t n = yd::encode_frame(decoded[0], decoded[1], decoded[2], decoded[3],
                                           decoded + yd::kDecodedHeader, info, encoded.data());
    FUZZ_CHECK(n == encoded.size());
    FUZZ_CHECK(encoded.front() == yd::kSoi && encoded.back() == yd::kEoi);
    // Lower-case hex is taken; its CHKSUM covers the characters as sent.
    bool lower = false;
    for (std::size_t k = 0; k + 4 < text_size; ++k) {
        FUZZ_CHECK(encoded[k + 1] == std::toupper(text[k]));
        lower = lower || encoded[k + 1] != text[k];
    }
    if (!lower)
        for (std::size_t k = text_size - 4; k < text_size; ++k)
            FUZZ_CHECK(encoded[k + 1] == std::toupper(text[k]));

    yd::FrameDecoder again(yd::FrameDecoder::kAnyAdr);
    int good = 0;
    again.feed(encoded.data(), encoded.size(),
               [&](yd::FrameEvent ev, const unsigned char* d, std::size_t s) {
                   FUZZ_CHECK(ev == yd::FrameEvent::kGood && s == size);
                   FUZZ_CHECK(std::memcmp(d, decoded, size) == 0);
                   ++good;
               });
    FUZZ_CHECK(good == 1 && !again.in_frame());
    FUZZ_CHECK(again.stats().skipped_bytes == 0 && again.stats().bad_frames == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const int adr = (data[1] & 1) ? yd::FrameDecoder::kAnyAdr : data[0];
    std::uint32_t seed = data[1];
    data += 2;
    size -= 2;

    std::vector<Event> whole;
    yd::FrameDecoder one(adr);
    const auto on_whole = [&](yd::FrameEvent ev, const unsigned char* d, std::size_t s) {
        if (ev == yd::FrameEvent::kDamaged) {
            FUZZ_CHECK(d == nullptr && s == 0);
        } else {
            FUZZ_CHECK(ev == yd::FrameEvent::kGood || ev == yd::FrameEvent::kOtherAdr);
            FUZZ_CHECK((ev == yd::FrameEvent::kGood) ==
                       (adr == yd::FrameDecoder::kAnyAdr || d[1] == adr));
            round_trip(d, s, one.text(), one.text_size());
        }
        whole.push_back(
            {ev, d ? std::vector<unsigned char>(d, d + s) : std::vector<unsigned char>{}});
    };
    one.feed(data, size, on_whole);
    one.finish(on_whole);

    std::uint64_t good = 0, other = 0, bad = 0;
    for (const Event& e : whole) {
        good += e.ev == yd::FrameEvent::kGood;
        other += e.ev == yd::FrameEvent::kOtherAdr;
        bad += e.ev == yd::FrameEvent::kDamaged;
    }
    const yd::LineStats& st = one.stats();
    FUZZ_CHECK(st.frames == good + other && st.other_adr_frames == other && st.bad_frames == bad);
    FUZZ_CHECK(st.skipped_bytes <= size);

    // The same bytes in pieces: what the line delivers must not depend on
    // how the reads cut it.
    std::vector<Event> pieces;
    yd::FrameDecoder two(adr);
    const auto on_piece = [&](yd::FrameEvent ev, const unsigned char* d, std::size_t s) {
        pieces.push_back(
            {ev, d ? std::vector<unsigned char>(d, d + s) : std::vector<unsigned char>{}});
    };
    std::size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        // Mostly short reads, sometimes one byte, sometimes long ones.
        std::size_t piece = (seed >> 16) % 8 == 0 ? 1 + (seed >> 8) % 5000 : 1 + (seed >> 16) % 40;
        if (piece > size - at) piece = size - at;
        // Copied so that ASan sees a read past the piece.
        const std::vector<unsigned char> chunk(data + at, data + at + piece);
        two.feed(chunk.data(), chunk.size(), on_piece);
        at += piece;
    }
    two.finish(on_piece);
    FUZZ_CHECK(pieces == whole);
    const yd::LineStats& st2 = two.stats();
    FUZZ_CHECK(st2.frames == st.frames && st2.bad_frames == st.bad_frames &&
               st2.other_adr_frames == st.other_adr_frames &&
               st2.skipped_bytes == st.skipped_bytes);
    return 0;
}
