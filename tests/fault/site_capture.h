// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/record.h"
#include "host/standin/frame.h"
#include "tools/unit_answers.h"

/** A line on which another master polls the unit round after round, as the
 *  listener hears it, with faults injected into a share of its frames. */
namespace site {

enum class Fault {
    kNone,
    kFlippedBit,  // one bit of one byte, SOI and EOI included
    kDropped,     // one byte gone, SOI and EOI included
    kDoubled,     // one byte between SOI and EOI twice
    kTruncated,   // the frame stops short; the next one follows
    kNoEoi,       // the frame runs into the next one
    kRtn,         // an answer with RTN 0x01..0x06 or device-defined
    kOtherAdr,    // an answer from address 2
    kSilent,      // no answer
    kSoiNoise,    // noise holding an SOI right before an answer
};
constexpr int kFaultKinds = 9;
const char* const kFaultNames[] = {"none",   "flipped_bit", "dropped",   "doubled", "truncated",
                                   "no_eoi", "rtn",         "other_adr", "silent",  "soi_noise"};

constexpr std::uint8_t kVer = 0x20;
constexpr std::uint8_t kAdr = 0x01;
constexpr std::int32_t kDataId = 7;

/** The values the unit gives in round r; each part of the record carries
 *  the round number in its first two bytes. */
inline VELDRANO_t round_record(std::uint32_t r)
{
    VELDRANO_t rec{};
    rec.data_id = kDataId;
    std::int16_t analog[18];
    analog[0] = static_cast<std::int16_t>(r % 32768);
    analog[1] = static_cast<std::int16_t>(r / 32768);
    for (int k = 2; k < 18; ++k) analog[k] = static_cast<std::int16_t>(100 * k - 900 + int(r % 50));
    std::memcpy(rec.analog, analog, sizeof analog);
    const auto fill = [r](std::uint8_t* p, std::size_t n, unsigned step) {
        p[0] = static_cast<std::uint8_t>(r & 0xFF);
        p[1] = static_cast<std::uint8_t>(r >> 8);
        for (std::size_t i = 2; i < n; ++i) p[i] = static_cast<std::uint8_t>(step * r + i);
    };
    fill(rec.status, sizeof rec.status, 3);
    fill(rec.alarms, sizeof rec.alarms, 7);
    fill(rec.params, sizeof rec.params, 13);
    return rec;
}

/** The parts of a record, by the bit of the answer that fills each. */
enum Part : std::uint8_t { kAnalog = 1, kStatus = 2, kAlarms = 4, kParams = 8 };

/** The round whose values a record's part holds, or -1 when the part is
 *  not exactly one round's. */
inline long part_round(const VELDRANO_t& rec, Part part)
{
    long r = 0;
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    const std::uint8_t* want = nullptr;
    VELDRANO_t ref;
    switch (part) {
        case kAnalog: {
            std::int16_t a[2];
            std::memcpy(a, rec.analog, sizeof a);
            r = long(a[0]) + 32768L * a[1];
            ref = round_record(static_cast<std::uint32_t>(r));
            return std::memcmp(ref.analog, rec.analog, sizeof rec.analog) == 0 ? r : -1;
        }
        case kStatus: p = rec.status, n = sizeof rec.status; break;
        case kAlarms: p = rec.alarms, n = sizeof rec.alarms; break;
        case kParams: p = rec.params, n = sizeof rec.params; break;
    }
    r = p[0] | (p[1] << 8);
    ref = round_record(static_cast<std::uint32_t>(r));
    want = part == kStatus ? ref.status : part == kAlarms ? ref.alarms : ref.params;
    return std::memcmp(p, want, n) == 0 ? r : -1;
}

/** The eight frames of round r: each query and its answer. */
struct Frame {
    std::uint8_t adr, cid2;
    std::vector<unsigned char> info;
    bool answer;
};
inline std::vector<Frame> round_frames(std::uint32_t r)
{
    const VELDRANO_t rec = round_record(r);
    std::array<std::int16_t, 18> values{};
    std::memcpy(values.data(), rec.analog, sizeof rec.analog);
    std::array<std::uint8_t, 9> status{};
    std::memcpy(status.data(), rec.status, sizeof rec.status);
    std::array<std::uint8_t, 35> alarms{};
    std::memcpy(alarms.data(), rec.alarms, sizeof rec.alarms);
    std::array<std::uint8_t, 33> params{};
    std::memcpy(params.data(), rec.params, sizeof rec.params);
    namespace answer = tool::answer;
    return {{kAdr, 0x43, {}, false},
            {kAdr, 0x00, answer::status(status, 0xE0), true},
            {kAdr, 0x44, {}, false},
            {kAdr, 0x00, answer::alarms(alarms, 0xE1), true},
            {kAdr, 0x47, {}, false},
            {kAdr, 0x00, answer::params(params), true},
            {kAdr, 0x42, {}, false},
            {kAdr, 0x00, answer::analog(values, tool::AnalogLayout::kListener), true}};
}

inline std::vector<unsigned char> encode(const Frame& f, std::uint8_t rtn_or_cid2, std::uint8_t adr)
{
    std::vector<unsigned char> out(yd::encoded_size(f.info.size()));
    yd::encode_frame(kVer, adr, 0x60, rtn_or_cid2, f.info.data(), f.info.size(), out.data());
    return out;
}

/** Builds the line round by round. Each frame is damaged with the given
 *  probability; between frames, harmless noise (no SOI) appears as often. */
class Capture {
public:
    explicit Capture(double damage = 0.05, std::uint32_t seed = 20261218)
        : damage_(damage), rng_(seed)
    {
    }

    /** The bytes of round r; intact tells whether every frame of it arrived
     *  whole, answers which of its four answers did (Part bits). Counts the
     *  faults used in faults(). */
    std::vector<unsigned char> round(std::uint32_t r, bool& intact, std::uint8_t& answers)
    {
        static const std::uint8_t kAnswerPart[] = {0, kStatus, 0, kAlarms, 0, kParams, 0, kAnalog};
        std::vector<unsigned char> line;
        intact = true;
        answers = 0;
        last_.clear();
        int index = 0;
        for (const Frame& f : round_frames(r)) {
            ++index;
            if (chance(damage_)) noise(line, false);
            Fault fault = Fault::kNone;
            if (chance(damage_)) {
                const int kinds = f.answer ? kFaultKinds : 5;
                fault = static_cast<Fault>(1 + pick(static_cast<std::uint32_t>(kinds)));
            }
            ++faults_[static_cast<std::size_t>(fault)];
            if (fault == Fault::kNone) answers |= kAnswerPart[index - 1];
            if (fault != Fault::kNone) {
                intact = false;
                last_ += std::string(last_.empty() ? "" : " ") + kFaultNames[int(fault)] +
                         " in frame " + std::to_string(index);
            }
            add(line, f, fault);
        }
        return line;
    }

    const std::array<std::uint64_t, kFaultKinds + 1>& faults() const { return faults_; }
    /** The faults of the last round, for a message. */
    const std::string& last_faults() const { return last_; }

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

    void noise(std::vector<unsigned char>& line, bool soi)
    {
        const std::uint32_t n = 1 + pick(12);
        for (std::uint32_t i = 0; i < n; ++i) {
            unsigned char b = static_cast<unsigned char>(rng_());
            if (b == yd::kSoi) b = 0xFF;
            line.push_back(b);
        }
        if (soi) line.insert(line.begin() + static_cast<long>(line.size() - n), yd::kSoi);
    }

    void add(std::vector<unsigned char>& line, const Frame& f, Fault fault)
    {
        std::vector<unsigned char> bytes;
        switch (fault) {
            case Fault::kRtn: {
                static const std::uint8_t kRtns[] = {0x01, 0x02, 0x03, 0x04,
                                                     0x05, 0x06, 0x80, 0xEF};
                bytes = encode(f, kRtns[pick(8)], f.adr);
                break;
            }
            case Fault::kOtherAdr: bytes = encode(f, f.cid2, 0x02); break;
            case Fault::kSilent: return;
            case Fault::kSoiNoise:
                noise(line, true);
                bytes = encode(f, f.cid2, f.adr);
                break;
            default: bytes = encode(f, f.cid2, f.adr); break;
        }
        const auto n = static_cast<std::uint32_t>(bytes.size());
        switch (fault) {
            case Fault::kFlippedBit: {
                const std::uint32_t at = pick(n);
                unsigned bit = pick(8);
                // A CHKSUM letter in the other case still reads as the same digit.
                if (bit == 5 && at + 5 >= n && bytes[at] >= 'A') bit = 4;
                bytes[at] ^= static_cast<unsigned char>(1u << bit);
                break;
            }
            case Fault::kDropped:
                bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(pick(n)));
                break;
            case Fault::kDoubled: {
                const auto at = bytes.begin() + 1 + static_cast<std::ptrdiff_t>(pick(n - 2));
                bytes.insert(at, *at);
                break;
            }
            case Fault::kTruncated: bytes.resize(1 + pick(n - 2)); break;
            case Fault::kNoEoi: bytes.pop_back(); break;
            default: break;
        }
        line.insert(line.end(), bytes.begin(), bytes.end());
    }

    double damage_;
    std::mt19937 rng_;
    std::array<std::uint64_t, kFaultKinds + 1> faults_{};
    std::string last_;
};

}  // namespace site
