// SPDX-License-Identifier: MIT
#pragma once

// Seeded conversations of a line on which another master polls one to
// eight air-conditioning units: the four queries in turn, with everything a
// line may carry besides: answers longer and shorter than their query's,
// retries, unanswered and late answers, damaged frames of every kind, RTN
// not 0, control and other commands, other device types and addresses,
// noise, and a tap that starts inside a frame or a cycle.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "differential/line_model.h"

namespace linemodel {

/** splitmix64: the same numbers on every platform. */
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    /** 0..n-1 */
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
    /** lo..hi */
    int between(int lo, int hi)
    {
        return lo + static_cast<int>(below(static_cast<std::size_t>(hi - lo + 1)));
    }
    /** true with probability percent / 100 */
    bool percent(unsigned p) { return below(100) < p; }
    unsigned char byte() { return static_cast<unsigned char>(next() & 0xFFu); }
    template <class T>
    const T& pick(const std::vector<T>& v)
    {
        return v[below(v.size())];
    }

private:
    std::uint64_t s_;
};

/** What the generator put on a line, by kind: the test checks that a run of
 *  the default size has every kind. */
enum Episode : unsigned {
    kNormal,
    kLongAnswer,
    kShortAnswer,
    kOtherLayout,  // a 0x42 answer of 36, 37 or 38 bytes other than the unit's own
    kUnanswered,
    kRetry,
    kRetryAfterDamage,
    kRepeatedAnswer,
    kRtnAnswer,
    kDamagedAnswer,
    kDamagedCommand,
    kLateWithEvidence,
    kLateWithoutEvidence,
    kLateAfterAnswer,  // a duplicate of an answer given, after the next command
    kOtherCid1Answer,
    kControl,
    kOtherCommand,
    kOtherCid1,
    kOtherAddress,
    kNoise,
    kTapMidFrame,
    kTapMidCycle,
    kEpisodes
};

inline const char* episode_name(unsigned e)
{
    static const char* const names[kEpisodes] = {"normal",
                                                 "long answer",
                                                 "short answer",
                                                 "other 0x42 layout",
                                                 "unanswered",
                                                 "retry",
                                                 "retry after damage",
                                                 "repeated answer",
                                                 "RTN not 0",
                                                 "damaged answer",
                                                 "damaged command",
                                                 "late, evidence",
                                                 "late, no evidence",
                                                 "late after answer",
                                                 "answer of other CID1",
                                                 "control command",
                                                 "other command",
                                                 "other CID1",
                                                 "other address",
                                                 "noise",
                                                 "tap mid-frame",
                                                 "tap mid-cycle"};
    return e < kEpisodes ? names[e] : "?";
}

enum Damage : unsigned {
    kNotHex,
    kBadLchksum,
    kBadLength,
    kBadChksum,
    kNoEoi,
    kOverrun,
    kTooShort,
    kDamages
};

inline const char* damage_name(unsigned d)
{
    static const char* const names[kDamages] = {
        "not hex", "bad LCHKSUM", "bad LENGTH", "bad CHKSUM", "no EOI", "overrun", "too short"};
    return d < kDamages ? names[d] : "?";
}

/** One unit on the line and its settings. */
struct UnitPlan {
    std::uint8_t adr = 1;
    std::int32_t data_id = 1;
    int mode = 1;
    bool has_df = false;
    bool polled_layout = false;  // its 0x42 answer carries the count byte too
    std::uint8_t ver = 0x20;
    bool ini = false;      // mode 1: its folder has the settings file
    std::string settings;  // its JSON settings
};

struct Case {
    std::size_t index = 0;
    std::vector<UnitPlan> units;
    Bytes line;
    std::array<unsigned, kEpisodes> episodes{};
    std::array<unsigned, kDamages> damages{};
};

namespace detail {

inline std::string unit_settings(const UnitPlan& u, Rng& rng)
{
    std::string app = "{";
    const std::string df =
        rng.percent(20) ? (u.has_df ? "\"1\"" : "\"0\"") : (u.has_df ? "1" : "0");
    if (u.mode == 1 && rng.percent(30)) {
        app += "\"has_df\": " + df;  // mode 1 by default
    } else {
        const std::string mode = std::to_string(u.mode);
        app +=
            "\"b_mode\": " + (rng.percent(20) ? "\"" + mode + "\"" : mode) + ", \"has_df\": " + df;
    }
    app += "}";
    std::string s = "{\"appSetting\": " + app + ", \"protocol\": {";
    if (rng.percent(50))
        s += "\"ver\": \"0x" + std::string(1, hex_digit(u.ver >> 4)) +
             std::string(1, hex_digit(u.ver)) + "\", ";
    s += "\"adr\": " + std::to_string(u.adr) + "}";
    if (u.mode == 3)
        s += ", \"thresholdSetting\": {\"t1\": {\"SignalName\": \"return_air_temp\", "
             "\"NMAlarmID\": \"601130101001\", \"ID\": \"601120101\", \"SignalNumber\": \"1\"}, "
             "\"t2\": {\"SignalName\": \"supply_air_temp\", \"ID\": \"601120103\"}}";
    if (u.mode == 5)
        s += ", \"thresholdSetting\": {\"1\": {\"ID\": \"601120101\", \"SignalName\": "
             "\"return_air_temp\", \"UpValue\": 30, \"UpReconverValue\": 28, \"UpAlarmLevel\": 2, "
             "\"LowValue\": \"15\", \"LowReconverValue\": \"17\", \"LowAlarmLevel\": \"3\"}}";
    s += "}";
    return s;
}

/** Builds one conversation. */
class Talk {
public:
    Talk(Rng& rng, Case& c) : rng_(rng), c_(c) {}

    void put(const std::string& s) { c_.line.insert(c_.line.end(), s.begin(), s.end()); }
    void frame(const Frame& f) { put(encode(f)); }

    /** Bytes between frames: anything but SOI and the lower-case hex letters. */
    void noise()
    {
        const int n = rng_.between(1, 12);
        for (int k = 0; k < n; ++k) {
            unsigned char b = rng_.byte();
            if (b == kSoi || (b >= 'a' && b <= 'f')) b = rng_.percent(50) ? kEoi : 0x00;
            c_.line.push_back(b);
        }
        ++c_.episodes[kNoise];
    }

    void damaged(const Frame& f, Damage d)
    {
        ++c_.damages[d];
        const auto lenid = static_cast<unsigned>(2 * f.info.size());
        std::string s = encode(f);
        switch (d) {
            case kNotHex: {
                static const std::string bad = "GHKXZ!./: ";
                s[1 + rng_.below(s.size() - 2)] = bad[rng_.below(bad.size())];
                break;
            }
            case kBadLchksum: {
                const unsigned wrong =
                    (lchksum(lenid) + 1 + static_cast<unsigned>(rng_.below(15))) & 0x0Fu;
                s = close_frame(frame_head(f, wrong << 12 | lenid));
                break;
            }
            case kBadLength: {
                if (rng_.percent(50)) {
                    // LENGTH (with its LCHKSUM right) for other INFO than there is.
                    unsigned other = lenid;
                    for (int t = 0; t < 64 && other == lenid; ++t)
                        other = static_cast<unsigned>(
                            std::max(0, static_cast<int>(lenid) + rng_.between(-6, 6)));
                    if (other == lenid) other = lenid + 2;
                    s = close_frame(frame_head(f, lchksum(other) << 12 | other));
                } else {
                    // INFO characters added or taken away behind a right LENGTH.
                    std::string t = frame_head(f, lchksum(lenid) << 12 | lenid);
                    if (f.info.empty() || rng_.percent(50))
                        t.insert(12, rng_.percent(50) ? "00" : "0");
                    else
                        t.erase(12, rng_.percent(50) ? 2 : 1);
                    s = close_frame(t);
                }
                break;
            }
            case kBadChksum: {
                const std::size_t k = s.size() - 5 + 1 - rng_.below(4) - 1;  // one of CHKSUM's
                const int v = hex_value(static_cast<unsigned char>(s[k]));
                s[k] = hex_digit(static_cast<unsigned>(v + 1 + static_cast<int>(rng_.below(15))));
                break;
            }
            case kNoEoi: s.resize(1 + rng_.below(s.size() - 1)); break;
            case kOverrun: {
                s = "~" + frame_head(f, lchksum(lenid) << 12 | lenid);
                const std::size_t more = kMaxText + 1 + rng_.below(200);
                while (s.size() < more) s.push_back(hex_digit(rng_.byte()));
                s.push_back('\r');
                break;
            }
            case kTooShort:
            default: s = "~" + s.substr(1, rng_.below(15)) + "\r"; break;
        }
        put(s);
    }

    Damage any_damage()
    {
        // An overrun is some 4 KiB: rarer than the rest.
        if (rng_.percent(4)) return kOverrun;
        static const std::vector<Damage> kinds = {kNotHex,    kBadLchksum, kBadLength,
                                                  kBadChksum, kNoEoi,      kTooShort};
        return rng_.pick(kinds);
    }

    /** The INFO of the unit's answer to a query, of the given size. */
    Bytes answer_info(const UnitPlan& u, std::uint8_t q, std::size_t size)
    {
        Bytes info;
        switch (q) {
            case 0x42: {
                if (u.has_df)
                    info.push_back(rng_.pick(std::vector<unsigned char>{0x00, 0x01, 0x10, 0x11}));
                for (int k = 0; k < 18; ++k) {
                    if (u.polled_layout && k == 12) info.push_back(6);  // count byte
                    int v = 0;
                    switch (rng_.below(10)) {
                        case 0: v = -rng_.between(1, 300); break;
                        case 1: v = rng_.pick(std::vector<int>{-32768, 32767, -2, 0}); break;
                        default: v = rng_.between(0, 3000); break;
                    }
                    const auto w = static_cast<std::uint16_t>(v);
                    info.push_back(static_cast<unsigned char>(w >> 8));
                    info.push_back(static_cast<unsigned char>(w & 0xFFu));
                }
                break;
            }
            case 0x43:
                info.push_back(rng_.pick(std::vector<unsigned char>{0x00, 0x01, 0x10}));
                for (int k = 0; k < 9; ++k)
                    info.push_back(static_cast<unsigned char>(rng_.below(4)));
                break;
            case 0x44:
                info.push_back(rng_.pick(std::vector<unsigned char>{0x00, 0x01, 0x11}));
                for (int k = 0; k < 35; ++k)
                    info.push_back(rng_.percent(75) ? 0
                                                    : rng_.pick(std::vector<unsigned char>{
                                                          1, 2, 240, 3, 0x80, 0xFF}));
                break;
            default:
                for (int k = 0; k < 33; ++k) info.push_back(rng_.byte());
                break;
        }
        while (info.size() < size) info.push_back(rng_.byte());
        info.resize(size);
        return info;
    }

    static std::size_t own_size(const UnitPlan& u, std::uint8_t q)
    {
        switch (q) {
            case 0x42: return 36 + (u.has_df ? 1u : 0u) + (u.polled_layout ? 1u : 0u);
            case 0x43: return 10;
            case 0x44: return 36;
            default: return 33;
        }
    }

    /** A size another of the query's answers has, or its own. */
    std::size_t some_right_size(const UnitPlan& u, std::uint8_t q)
    {
        if (q == 0x42 && rng_.percent(25)) return static_cast<std::size_t>(rng_.between(36, 38));
        return own_size(u, q);
    }

    Frame command(const UnitPlan& u, std::uint8_t q)
    {
        Frame f;
        f.ver = rng_.percent(3) ? 0x21 : u.ver;
        f.adr = u.adr;
        f.cid2 = q;
        if (rng_.percent(3)) f.info.push_back(0x01);  // a command group byte, which is not read
        return f;
    }

    Frame answer(const UnitPlan& u, std::uint8_t q, std::size_t size)
    {
        Frame f;
        f.ver = rng_.percent(3) ? 0x21 : u.ver;
        f.adr = u.adr;
        f.cid2 = 0;
        f.info = answer_info(u, q, size);
        return f;
    }

    Frame rtn_answer(const UnitPlan& u)
    {
        Frame f;
        f.ver = u.ver;
        f.adr = u.adr;
        f.cid2 = rng_.percent(70) ? static_cast<std::uint8_t>(rng_.between(1, 6))
                                  : static_cast<std::uint8_t>(rng_.between(0x80, 0xEF));
        if (rng_.percent(20))
            f.info = answer_info(u, 0x43, static_cast<std::size_t>(rng_.between(1, 36)));
        return f;
    }

    static std::uint8_t other_query(Rng& rng, std::uint8_t q)
    {
        static const std::vector<std::uint8_t> qs = {0x42, 0x43, 0x44, 0x47};
        std::uint8_t b = q;
        for (int t = 0; t < 64 && b == q; ++t) b = rng.pick(qs);
        return b == q ? static_cast<std::uint8_t>(q == 0x42 ? 0x43 : 0x42) : b;
    }

    std::size_t wrong_size(const UnitPlan& u, std::uint8_t q)
    {
        const auto sizes = answer_sizes(q);
        for (int tries = 0; tries < 16; ++tries) {
            const int n = static_cast<int>(own_size(u, q)) +
                          (rng_.percent(50) ? rng_.between(1, 40) : -rng_.between(1, 8));
            const auto size = static_cast<std::size_t>(std::max(0, n));
            if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) return size;
        }
        return 0;
    }

    void control(const UnitPlan& u)
    {
        ++c_.episodes[kControl];
        Frame f = command(u, rng_.pick(std::vector<std::uint8_t>{0x45, 0x49, 0x4E}));
        f.info.clear();
        if (f.cid2 == 0x45) f.info = {rng_.pick(std::vector<unsigned char>{0x10, 0x1F})};
        if (f.cid2 == 0x49) f.info = {0x86, 0x00, rng_.byte()};
        if (f.cid2 == 0x4E) f.info = {0x07, 0xEA, 12, 18, 11, 30, 26};
        frame(f);
        const std::size_t how = rng_.below(10);
        if (how < 6) {
            Frame a = answer(u, 0x47, 0);
            frame(a);
        } else if (how < 8) {
            frame(rtn_answer(u));
        }  // else no answer
    }

    void other_command(const UnitPlan& u)
    {
        ++c_.episodes[kOtherCommand];
        struct Kind {
            std::uint8_t cid2;
            std::size_t answer;
        };
        static const std::vector<Kind> kinds = {{0x41, 72}, {0x41, 36}, {0x46, 66},
                                                {0x4D, 7},  {0x4F, 0},  {0x50, 1},
                                                {0x51, 32}, {0x4A, 10}, {0x4C, 33}};
        const Kind& k = rng_.pick(kinds);
        frame(command(u, k.cid2));
        if (rng_.percent(85)) frame(answer(u, 0x47, k.answer));
    }

    void other_cid1(const UnitPlan& u)
    {
        ++c_.episodes[kOtherCid1];
        Frame f = command(u, rng_.pick(std::vector<std::uint8_t>{0x42, 0x43, 0x44, 0x47, 0x4F}));
        f.cid1 = rng_.pick(std::vector<std::uint8_t>{0x2A, 0x40, 0x41, 0x46, 0x4A, 0x61});
        frame(f);
        if (rng_.percent(80)) {
            Frame a = answer(u, 0x44, rng_.pick(std::vector<std::size_t>{10, 33, 36, 37, 12, 0}));
            a.cid1 = f.cid1;
            frame(a);
        }
    }

    void other_address(const std::vector<std::uint8_t>& others)
    {
        if (others.empty()) return;
        ++c_.episodes[kOtherAddress];
        UnitPlan o;
        o.adr = rng_.pick(others);
        o.ver = 0x20;
        const std::uint8_t q = rng_.pick(std::vector<std::uint8_t>{0x42, 0x43, 0x44, 0x47, 0x45});
        frame(command(o, q));
        if (rng_.percent(70)) frame(answer(o, q, own_size(o, q)));
        if (rng_.percent(10)) damaged(answer(o, q, own_size(o, q)), any_damage());
    }

    /** One exchange of the cycle: the query q to u, next its next query when
     *  the cycle asks u again. Returns whether it took the next one too. */
    bool exchange(const UnitPlan& u, std::uint8_t q, int next, unsigned fault_percent,
                  const std::vector<std::uint8_t>& others)
    {
        const std::size_t own = own_size(u, q);
        if (!rng_.percent(fault_percent)) {
            ++c_.episodes[kNormal];
            frame(command(u, q));
            frame(answer(u, q, own));
            return false;
        }
        const auto e =
            static_cast<Episode>(rng_.below(kOtherCid1Answer + 1 - kLongAnswer) + kLongAnswer);
        ++c_.episodes[e];
        switch (e) {
            case kLongAnswer:
                frame(command(u, q));
                frame(
                    answer(u, q,
                           own + static_cast<std::size_t>(rng_.percent(10) ? rng_.between(100, 400)
                                                                           : rng_.between(1, 40))));
                return false;
            case kShortAnswer:
                frame(command(u, q));
                frame(answer(u, q,
                             own - std::min<std::size_t>(
                                       own, static_cast<std::size_t>(rng_.between(1, 6)))));
                return false;
            case kOtherLayout: {
                frame(command(u, q));
                std::size_t size = own + 1;
                for (int t = 0; q == 0x42 && t < 64 && size == own; ++t)
                    size = static_cast<std::size_t>(rng_.between(36, 38));
                frame(answer(u, q, size));
                return false;
            }
            case kUnanswered: frame(command(u, q)); return false;
            case kRetry:
                for (int k = rng_.between(2, 3); k > 0; --k) frame(command(u, q));
                frame(answer(u, q, own));
                return false;
            case kRetryAfterDamage:
                frame(command(u, q));
                damaged(answer(u, q, own), any_damage());
                frame(command(u, q));
                frame(answer(u, q, own));
                return false;
            case kRepeatedAnswer: {
                frame(command(u, q));
                const Frame a = answer(u, q, own);
                frame(a);
                frame(a);
                return false;
            }
            case kRtnAnswer:
                frame(command(u, q));
                frame(rtn_answer(u));
                return false;
            case kDamagedAnswer:
                frame(command(u, q));
                damaged(answer(u, q, own), any_damage());
                return false;
            case kDamagedCommand:
                damaged(command(u, q), any_damage());
                frame(answer(u, q, own));
                return false;
            case kLateWithEvidence: {
                const std::uint8_t b =
                    next >= 0 ? static_cast<std::uint8_t>(next) : other_query(rng_, q);
                frame(command(u, q));
                if (rng_.percent(15)) other_address(others);
                frame(command(u, b));
                if (rng_.percent(15)) other_address(others);
                frame(answer(u, q, some_right_size(u, q)));
                if (rng_.percent(5)) noise();
                frame(answer(u, b, some_right_size(u, b)));
                return next >= 0;
            }
            case kLateWithoutEvidence: {
                const std::uint8_t b =
                    next >= 0 ? static_cast<std::uint8_t>(next) : other_query(rng_, q);
                const std::size_t how = rng_.below(9);
                if (how == 5) {
                    // A damaged frame of the unit between the two commands.
                    frame(command(u, q));
                    damaged(answer(u, q, own), rng_.percent(50) ? kBadChksum : kNoEoi);
                    frame(command(u, b));
                } else if (how == 6) {
                    // A retry: the same query twice, then two answers of its size.
                    frame(command(u, q));
                    frame(command(u, q));
                    frame(answer(u, q, own));
                    frame(answer(u, q, own));
                    return false;
                } else if (how == 7) {
                    // Not a query between: a control command or another device type.
                    frame(command(u, q));
                    Frame f = command(u, b);
                    if (rng_.percent(50))
                        f.cid2 = 0x45;
                    else
                        f.cid1 = 0x61;
                    frame(f);
                } else if (how == 8) {
                    // The same 36 bytes twice after 0x42 and 0x44: a repeat.
                    const std::uint8_t a2 = rng_.percent(50) ? 0x42 : 0x44;
                    const std::uint8_t b2 = a2 == 0x42 ? 0x44 : 0x42;
                    frame(command(u, a2));
                    frame(command(u, b2));
                    const Frame x = answer(u, 0x44, 36);
                    frame(x);
                    frame(x);
                    return false;
                } else {
                    frame(command(u, q));
                    frame(command(u, b));
                }
                const std::size_t first = how == 1 ? wrong_size(u, q) : some_right_size(u, q);
                frame(answer(u, q, first));
                switch (how) {
                    case 0: break;  // no answer of b
                    case 2: damaged(answer(u, b, own_size(u, b)), any_damage()); break;
                    case 3: frame(answer(u, b, wrong_size(u, b))); break;
                    case 4: frame(rtn_answer(u)); break;
                    default: frame(answer(u, b, some_right_size(u, b))); break;
                }
                return next >= 0 && how != 7;
            }
            case kLateAfterAnswer: {
                const std::uint8_t b =
                    next >= 0 ? static_cast<std::uint8_t>(next) : other_query(rng_, q);
                frame(command(u, q));
                const Frame a = answer(u, q, own);
                frame(a);
                frame(command(u, b));
                frame(a);
                frame(answer(u, b, own_size(u, b)));
                return next >= 0;
            }
            case kOtherCid1Answer:
            default: {
                frame(command(u, q));
                Frame a = answer(u, q, own);
                a.cid1 = rng_.pick(std::vector<std::uint8_t>{0x61, 0x2A, 0x46});
                frame(a);
                return false;
            }
        }
    }

private:
    Rng& rng_;
    Case& c_;
};

}  // namespace detail

/** Case index of the run with the given seed: its units and its line. */
inline Case make_case(std::uint64_t seed, std::size_t index)
{
    Rng rng(seed * 0x100000001B3u ^ (0xCBF29CE484222325u + index));
    Case c;
    c.index = index;
    static const std::vector<int> unit_counts = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
                                                 2, 3, 3, 3, 4, 4, 5, 6, 7, 8};
    const int n = rng.pick(unit_counts);
    std::vector<std::uint8_t> adrs;
    for (int t = 0; t < 4096 && adrs.size() < static_cast<std::size_t>(n) + 2; ++t) {
        const auto a = static_cast<std::uint8_t>(rng.between(1, 254));
        if (std::find(adrs.begin(), adrs.end(), a) == adrs.end()) adrs.push_back(a);
    }
    for (std::uint8_t a = 1; adrs.size() < static_cast<std::size_t>(n) + 2; ++a)
        if (std::find(adrs.begin(), adrs.end(), a) == adrs.end()) adrs.push_back(a);
    // Addresses heard on the line that no unit of it has.
    std::vector<std::uint8_t> others(adrs.begin() + n, adrs.end());
    if (rng.percent(10)) others.push_back(rng.percent(50) ? 0x00 : 0xFF);
    for (int k = 0; k < n; ++k) {
        UnitPlan u;
        u.adr = adrs[static_cast<std::size_t>(k)];
        u.data_id = static_cast<std::int32_t>(index * 8 + static_cast<std::size_t>(k) + 1);
        u.mode = rng.pick(std::vector<int>{1, 1, 1, 2, 2, 3, 5, 5});
        u.has_df = rng.percent(50);
        u.polled_layout = rng.percent(10);
        u.ver = rng.pick(std::vector<std::uint8_t>{0x20, 0x20, 0x21, 0x22, 0x25, 0x26});
        u.ini = u.mode == 1 && rng.percent(80);
        u.settings = detail::unit_settings(u, rng);
        c.units.push_back(u);
    }

    detail::Talk talk(rng, c);
    const unsigned fault = rng.pick(std::vector<unsigned>{0, 5, 15, 30, 50});
    const unsigned extras = rng.pick(std::vector<unsigned>{0, 5, 15, 30});
    const int cycles = rng.between(1, 5);
    // The master's order: the round closes with the next cycle's 0x42, or
    // within the cycle when it asks 0x42 last.
    const std::vector<std::uint8_t> order = rng.percent(70)
                                                ? std::vector<std::uint8_t>{0x42, 0x43, 0x44, 0x47}
                                                : std::vector<std::uint8_t>{0x43, 0x44, 0x47, 0x42};
    const bool by_unit = rng.percent(75);  // all four of a unit, then the next
    struct Slot {
        std::size_t unit;
        std::uint8_t q;
    };
    std::vector<Slot> slots;
    for (int cy = 0; cy < cycles; ++cy) {
        if (by_unit) {
            for (std::size_t u = 0; u < c.units.size(); ++u)
                for (const std::uint8_t q : order) slots.push_back({u, q});
        } else {
            for (const std::uint8_t q : order)
                for (std::size_t u = 0; u < c.units.size(); ++u) slots.push_back({u, q});
        }
    }
    std::size_t j = 0;
    if (rng.percent(20) && slots.size() > 2) {
        j = 1 + rng.below(slots.size() / 2);
        ++c.episodes[kTapMidCycle];
    }
    for (; j < slots.size(); ++j) {
        const Slot& s = slots[j];
        const UnitPlan& u = c.units[s.unit];
        const int next = j + 1 < slots.size() && slots[j + 1].unit == s.unit ? slots[j + 1].q : -1;
        if (talk.exchange(u, s.q, next, fault, others)) ++j;
        if (rng.percent(extras)) {
            switch (rng.below(5)) {
                case 0: talk.control(rng.pick(c.units)); break;
                case 1: talk.other_command(rng.pick(c.units)); break;
                case 2: talk.other_cid1(rng.pick(c.units)); break;
                case 3: talk.other_address(others); break;
                default: talk.noise(); break;
            }
        }
    }
    if (rng.percent(15) && c.line.size() > 2) {
        // The tap begins inside the first frame.
        std::size_t first_end = 1;
        while (first_end < c.line.size() && c.line[first_end - 1] != kEoi) ++first_end;
        const std::size_t cut = 1 + rng.below(std::max<std::size_t>(first_end - 1, 1));
        c.line.erase(c.line.begin(), c.line.begin() + static_cast<std::ptrdiff_t>(cut));
        ++c.episodes[kTapMidFrame];
    }
    return c;
}

}  // namespace linemodel
