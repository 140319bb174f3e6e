// SPDX-License-Identifier: MIT
#include "tools/line_report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/queries.h"
#include "tools/text.h"

namespace tool {

namespace {

// The INFO bytes of the unit's round answers as the device reads them; the
// 0x42 answer depends on the layout.
std::size_t needed(std::uint8_t cid2, const UnitView& u)
{
    // For a command outside the round n stays 0, so none of its answers can count as too short.
    int n = 0;
    switch (cid2) {
        case 0x42:  // the driver's layout has a count byte
            n = (u.polled ? query::kPolledAnalogSize : query::kAnalogSize) + (u.has_df ? 1 : 0);
            break;
        case 0x43: n = query::kStatusSize; break;
        case 0x44: n = query::kAlarmsSize; break;
        case 0x47: n = query::kParamsSize; break;
        default: break;
    }
    return static_cast<std::size_t>(n);
}

struct Answers {
    std::uint64_t ok = 0;       // RTN 0, long enough
    std::uint64_t short_ = 0;   // RTN 0, too short
    std::uint64_t refused = 0;  // RTN not 0
    int rtn = 0;                // of the refusals, the most common
    std::uint16_t info = 0;     // of the short answers, the most common length
};

Answers answers_to(const standin::AddressCounts& c, std::uint8_t cid2, const UnitView& u)
{
    Answers a;
    std::uint32_t best_rtn = 0, best_info = 0;
    const std::size_t need = needed(cid2, u);
    for (const standin::AnswerKind& k : c.answers) {
        if (k.count == 0 || k.command != cid2) continue;
        if (k.rtn != 0) {
            a.refused += k.count;
            if (k.count > best_rtn) best_rtn = k.count, a.rtn = k.rtn;
        } else if (k.info < need) {
            a.short_ += k.count;
            if (k.count > best_info) best_info = k.count, a.info = k.info;
        } else {
            a.ok += k.count;
        }
    }
    return a;
}

// The layouts a 0x42 answer comes in, as the two readers and has_df see them.
enum class Layout { kUnknown, kValues, kDfValues, kPolled, kDfPolled };

struct LayoutFacts {
    bool df;      // a DF byte before the values
    bool polled;  // the count byte after the twelfth value
    const char* text;
};

LayoutFacts facts(Layout l)
{
    switch (l) {
        case Layout::kValues: return {false, false, "18 values with no DF byte"};
        case Layout::kDfValues: return {true, false, "a DF byte before 18 values"};
        case Layout::kPolled:
            return {false, true,
                    "the polling driver's layout (twelve values, a count byte, six values)"};
        case Layout::kDfPolled:
            return {true, true,
                    "a DF byte before the polling driver's layout (twelve values, a count byte, "
                    "six values)"};
        case Layout::kUnknown: break;
    }
    return {false, false, ""};
}

Layout read_by(bool polled, bool has_df)
{
    if (polled) return has_df ? Layout::kDfPolled : Layout::kPolled;
    return has_df ? Layout::kDfValues : Layout::kValues;
}

// What the unit's RTN 0 0x42 answers of info INFO bytes are, from what the
// line kept of them; unknown where no reading fits every one of them.
Layout seen_layout(const standin::AddressCounts& c, std::size_t info)
{
    if (info == static_cast<std::size_t>(query::kAnalogSize)) return Layout::kValues;
    if (info != 37 && info != 38) return Layout::kUnknown;
    const standin::AddressCounts::AnalogSigns& s = c.analog_signs[info - 37];
    if (s.answers == 0) return Layout::kUnknown;
    const bool dataflag = s.dataflag == s.answers;
    const bool count = s.count_byte == s.answers;
    if (info == 38) return dataflag && count ? Layout::kDfPolled : Layout::kUnknown;
    // The count byte tells more: read with a DF byte, it is the low byte of
    // value 11, 6 in every answer only by chance, while the high byte of a
    // first value under 256 reads as a DF byte with no bit set.
    if (count) return Layout::kPolled;
    return dataflag ? Layout::kDfValues : Layout::kUnknown;
}

// Where value k (0..17) starts in INFO.
int value_at(Layout l, int k)
{
    const LayoutFacts f = facts(l);
    return (f.df ? 1 : 0) + 2 * k + (f.polled && k >= 12 ? 1 : 0);
}

// The values that reader takes from the wrong bytes of answers in the
// layout seen: how many, "values 12..17" (or "all 18 values"), and
// whether each is off by one byte.
struct Misread {
    int count = 0;
    std::string values;
    bool one_byte = true;
};

Misread misread(Layout reader, Layout seen)
{
    Misread m;
    int first = -1, last = -1;
    for (int k = 0; k < 18; ++k) {
        const int d = value_at(reader, k) - value_at(seen, k);
        if (d == 0) continue;
        if (first < 0) first = k;
        last = k;
        ++m.count;
        if (d != 1 && d != -1) m.one_byte = false;
    }
    if (m.count == 18)
        m.values = "all 18 values";
    else if (m.count == last - first + 1)
        m.values = "values " + std::to_string(first) + ".." + std::to_string(last);
    else
        m.values = std::to_string(m.count) + " values";
    return m;
}

// "values 12..17 are read a byte off"
std::string misread_text(Layout reader, Layout seen)
{
    const Misread m = misread(reader, seen);
    return m.values + " are read " + (m.one_byte ? "a byte off" : "off");
}

// What to do about 0x42 answers in the layout seen, which the unit's
// device does not read.
std::string layout_advice(const UnitView& u, Layout seen)
{
    const LayoutFacts s = facts(seen);
    if (s.polled == u.polled) return std::string("set appSetting.has_df to ") + (s.df ? "1" : "0");
    if (u.polled)
        return std::string(
                   "the unit answers in the listener's layout; listen to its line "
                   "instead") +
               (s.df ? " (with has_df 1)" : "");
    // The listener has no setting that reads the driver's layout whole.
    const Layout reader = read_by(false, u.has_df);
    const Layout other = read_by(false, !u.has_df);
    const std::string with = std::string("has_df ") + (u.has_df ? "0" : "1");
    const Misread m = misread(other, seen);
    return (m.count < misread(reader, seen).count
                ? with + " reads only " + m.values + " off"
                : with + " would put " + m.values + " off instead") +
           "; the polling driver reads that layout" + (s.df ? " with has_df 1" : "");
}

// "9 of 10 rounds lacked the 0x47 answer (1 answer to 10 commands)": the
// answers missing where rounds did not complete; empty when no answer of
// the round's queries is missing.
std::string missing_answers(const standin::AddressCounts& c, const UnitView& u,
                            std::uint64_t opened, std::uint64_t rounds)
{
    struct Missing {
        std::uint8_t cid2;
        std::uint64_t missing;
        std::string text;
    };
    const std::uint8_t polled_round[] = {0x42, 0x43, 0x44, 0x47};
    const std::uint8_t listened_round[] = {0x43, 0x44, 0x47, 0x42};
    std::vector<Missing> found;
    for (const std::uint8_t cid2 : u.polled ? polled_round : listened_round) {
        const std::uint64_t asked = c.command_count(cid2);
        const Answers a = answers_to(c, cid2, u);
        if (asked <= a.ok) continue;
        std::string text = std::to_string(a.ok) + (a.ok == 1 ? " answer" : " answers") + " to " +
                           std::to_string(asked) + (asked == 1 ? " command" : " commands");
        if (a.refused > 0)
            text +=
                ", " + std::to_string(a.refused) + " refused with RTN " + hex_byte(unsigned(a.rtn));
        if (a.short_ > 0)
            text += ", " + std::to_string(a.short_) + " too short (" + std::to_string(a.info) +
                    " INFO bytes)";
        found.push_back({cid2, asked - a.ok, text});
    }
    if (found.empty() || opened == 0) return {};
    std::stable_sort(found.begin(), found.end(),
                     [](const Missing& a, const Missing& b) { return a.missing > b.missing; });
    const std::uint64_t incomplete = opened > rounds ? opened - rounds : 0;
    const std::string of = std::to_string(incomplete) + " of " + std::to_string(opened) + " rounds";
    if (found.size() == 1 && found[0].missing >= incomplete)
        return of + " lacked the " + hex_byte(found[0].cid2) + " answer (" + found[0].text + ")";
    std::string out = of + " did not complete:";
    for (std::size_t i = 0; i < found.size(); ++i)
        out += std::string(i == 0 ? " " : ", ") + "the " + hex_byte(found[i].cid2) +
               " answer was missing " + std::to_string(found[i].missing) +
               (found[i].missing == 1 ? " time" : " times") + " (" + found[i].text + ")";
    return out;
}

// Addresses heard, but one, the first 8 of them; only those with no device
// of the line at them when strangers_only.
std::string heard_at(const standin::Line& line, std::uint8_t but, bool strangers_only)
{
    std::string out;
    int n = 0;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int a = 0; a < 256; ++a) {
        const auto adr = static_cast<std::uint8_t>(a);
        // Damaged frames do not make an address heard: one with only bad_frames is left out.
        if (a == but || line.counts(adr).frames == 0) continue;
        if (strangers_only && line.device_at(adr) != nullptr) continue;
        // The ninth match is not printed; it only shows that the list goes on.
        if (++n > 8) {
            out += ", …";
            break;
        }
        if (!out.empty()) out += ", ";
        out += std::to_string(a);
    }
    return out;
}

std::string addresses_heard(const standin::Line& line, std::uint8_t but)
{
    return heard_at(line, but, false);
}

// The order in which no_round_reason looks for refusals: when several commands are refused, the
// earliest here is the one named.
const std::uint8_t kRound[] = {0x43, 0x44, 0x47, 0x42};

// Addresses heard with no device of the line at them.
std::string strangers_heard(const standin::Line& line, std::uint8_t but)
{
    return heard_at(line, but, true);
}

}  // namespace

std::uint64_t commands_heard(const standin::AddressCounts& c)
{
    std::uint64_t n = 0;
    for (const std::uint32_t k : c.commands) n += k;
    return n;
}

// Length plays no part here: an answer too short for a round still shows that the unit answers.
// The other_answers are kept outside the kinds and are added whatever they hold.
std::uint64_t intact_answers(const standin::AddressCounts& c)
{
    std::uint64_t n = c.other_answers;
    for (const standin::AnswerKind& k : c.answers)
        if (k.rtn == 0) n += k.count;
    return n;
}

// The other_answers are left out here because intact_answers already takes them, so no answer
// counts in both sums.
std::uint64_t refused_answers(const standin::AddressCounts& c)
{
    std::uint64_t n = 0;
    for (const standin::AnswerKind& k : c.answers)
        if (k.rtn != 0) n += k.count;
    return n;
}

// Both counts belong to the same address, since being the earlier copy. Only what grew between
// them is named: bad_chksum going from 3 to 5 adds "bad CHKSUM", while a no_eoi that stayed at 2
// adds nothing.
std::string silence_reason(std::uint8_t adr, const standin::AddressCounts& now,
                           const standin::AddressCounts& since)
{
    const std::string address = "address " + std::to_string(adr);
    std::string kinds;
    // The member pointer makes the lambda read the same counter from both copies, and the name
    // goes to the list only if that counter grew.
    const auto kind = [&](std::uint64_t yd::DamageCounts::*k, const char* name) {
        if (now.damaged.*k > since.damaged.*k)
            kinds += (kinds.empty() ? "" : ", ") + std::string(name);
    };
    kind(&yd::DamageCounts::not_hex, "not hex");
    kind(&yd::DamageCounts::bad_lchksum, "bad LENGTH checksum");
    kind(&yd::DamageCounts::bad_length, "bad LENGTH");
    kind(&yd::DamageCounts::bad_chksum, "bad CHKSUM");
    kind(&yd::DamageCounts::no_eoi, "no EOI");
    kind(&yd::DamageCounts::overrun, "overrun");
    // The answers of a kind since, by RTN: the kinds keep their places.
    std::uint32_t most = 0;
    int rtn = 0;
    for (std::size_t i = 0; i < now.answers.size(); ++i) {
        const standin::AnswerKind& k = now.answers[i];
        // The earlier count is subtracted only if the place held the same kind then: 9 now and 4
        // before give 5. A place that was filled after since counts in full.
        const std::uint32_t got =
            k.count - (since.answers[i].command == k.command && since.answers[i].rtn == k.rtn &&
                               since.answers[i].info == k.info
                           ? since.answers[i].count
                           : 0);
        if (k.rtn != 0 && got > most) most = got, rtn = k.rtn;
    }
    if (most > 0)
        kinds += (kinds.empty() ? "" : ", ") + std::string("bad RTN ") + hex_byte(unsigned(rtn)) +
                 ": " + rtn_meaning(rtn);
    // The general wording is a fallback for frames counted as bad while no named kind grew.
    if (kinds.empty() && now.bad_frames > since.bad_frames) kinds = "damaged frames";
    if (kinds.empty()) return address + " did not answer";
    return address + " answered, every answer damaged (" + kinds + ")";
}

std::string no_round_reason(const standin::Line& line, const std::string& line_name,
                            const UnitView& u)
{
    const yd::LineStats st = line.stats();
    const standin::AddressCounts& c = line.counts(u.adr);
    const std::string adr = std::to_string(u.adr);
    std::uint64_t answers = 0;
    for (const auto& k : c.answers) answers += k.count;
    answers += c.other_answers;

    if (!u.polled && st.frames == 0 && st.bad_frames == 0)
        return "no frames were heard on " + line_name +
               ": check the port, the wiring and the baud rate";
    if (!u.polled && st.frames == 0)
        return "every frame on " + line_name + " was damaged (" + std::to_string(st.bad_frames) +
               "): check the baud rate and the wiring";
    if (u.polled && u.timeouts > 0 && u.longest_answer_ms >= u.answer_timeout_ms)
        return "the 0x42 answer takes " + std::to_string(u.longest_answer_ms) +
               " ms on the wire at " + std::to_string(u.baud) + " baud, longer than the " +
               std::to_string(u.answer_timeout_ms) + " ms answer time-out (" +
               std::to_string(u.timeouts) +
               " time-outs): raise --answer-timeout (answer_timeout_ms), or leave it out";
    // Answers came, every one damaged: no frame of it whole.
    if (answers == 0 && c.bad_frames > 0 && (u.polled || c.frames > 0))
        return silence_reason(u.adr, c, standin::AddressCounts()) +
               ": check the wiring and the baud rate";
    if (c.frames == 0 || (u.polled && answers == 0)) {
        // Polling, the other units of the line answer for themselves: only
        // an address none of them has tells of a unit set to another one.
        const std::string others =
            u.polled ? strangers_heard(line, u.adr) : addresses_heard(line, u.adr);
        if (!others.empty())
            return std::string(u.polled ? "answers" : "frames") + " came only for " +
                   (others.find(',') == std::string::npos ? "address " : "addresses ") + others +
                   ", none for address " + adr +
                   ": set protocol.adr (or --adr) to the unit's address";
        if (u.polled && !addresses_heard(line, u.adr).empty())
            return "address " + adr + " did not answer (" + std::to_string(u.timeouts) +
                   " time-outs of " + std::to_string(u.answer_timeout_ms) +
                   " ms), while the other units of the line did: check the unit, its power, its "
                   "wiring and its address";
        if (u.polled)
            return "address " + adr + " did not answer (" + std::to_string(u.timeouts) +
                   " time-outs of " + std::to_string(u.answer_timeout_ms) +
                   " ms): check the port, the wiring, the baud rate and the unit's address";
    }
    // Listening: the master asked it, and nothing came back.
    if (!u.polled && answers == 0 && c.bad_frames == 0 && c.stray_answers == 0 &&
        commands_heard(c) > 0)
        return "address " + adr + " did not answer: " + std::to_string(commands_heard(c)) +
               " commands for it were heard, no answer: check the unit, its power and its "
               "wiring";
    for (const std::uint8_t cid2 : kRound) {
        const Answers a = answers_to(c, cid2, u);
        if (a.ok == 0 && a.refused > 0)
            return "the unit refused " + hex_byte(cid2) + " with RTN " + hex_byte(unsigned(a.rtn)) +
                   " (" + rtn_meaning(a.rtn) + ")";
    }
    {
        const Answers a = answers_to(c, 0x42, u);
        const std::size_t need = needed(0x42, u);
        if (a.ok == 0 && a.short_ > 0) {
            const std::string got =
                "the 0x42 answers carry " + std::to_string(a.info) + " INFO bytes";
            // Only a layout the answers fit is named: a 37-byte answer is a
            // DF byte and 18 values, or the driver's layout without one.
            const Layout seen = seen_layout(c, a.info);
            const Layout without_df = read_by(u.polled, false);
            if (u.has_df && std::size_t{a.info} + 1 == need && seen == without_df)
                return got +
                       ", one fewer than has_df 1 in the settings reads (a DF byte before "
                       "the values): set appSetting.has_df to 0";
            if (u.polled && !u.has_df && std::size_t{a.info} + 1 == need && seen == Layout::kValues)
                return got + ", one fewer than the driver's layout (" + std::to_string(need) +
                       ": twelve values, a count byte, six values): the unit answers in the "
                       "listener's layout; listen to its line instead";
            if (seen != Layout::kUnknown)
                return got + ", fewer than the " + std::to_string(need) + " the " +
                       (u.polled ? "driver" : "listener") + " reads with has_df " +
                       (u.has_df ? "1" : "0") + ", and look like " + facts(seen).text + ": " +
                       layout_advice(u, seen);
            return got + ", fewer than the " + std::to_string(need) + " the " +
                   (u.polled ? "driver" : "listener") + " reads";
        }
    }
    if (!u.polled) {
        if (c.command_count(0x43) == 0)
            return "no 0x43 command was heard for address " + adr +
                   ": the listener's round opens on the master's 0x43 status query";
        for (const std::uint8_t cid2 : {std::uint8_t{0x44}, std::uint8_t{0x47}, std::uint8_t{0x42}})
            if (c.command_count(cid2) == 0)
                return "no " + hex_byte(cid2) + " command was heard for address " + adr +
                       ": a round needs the answers to 0x43, 0x44 and 0x47, closed by the 0x42 "
                       "answer";
    }
    for (const std::uint8_t cid2 : {std::uint8_t{0x43}, std::uint8_t{0x44}, std::uint8_t{0x47}}) {
        const Answers a = answers_to(c, cid2, u);
        if (a.ok == 0 && a.short_ > 0)
            return "the " + hex_byte(cid2) + " answers carry " + std::to_string(a.info) +
                   " INFO bytes, fewer than the " + std::to_string(needed(cid2, u)) +
                   " the round needs";
    }
    if (c.bad_frames > 0)
        return std::to_string(c.bad_frames) + " frames of address " + adr +
               " were damaged: check the wiring and the baud rate";
    const std::string missing = missing_answers(c, u, c.command_count(u.polled ? 0x42 : 0x43), 0);
    if (u.polled)
        return "no round was complete: the driver asks 0x42, 0x43, 0x44 and 0x47 in turn and "
               "needs an answer to each" +
               (missing.empty() ? std::string() : "; " + missing);
    return "a round opened (0x43) " + std::to_string(c.command_count(0x43)) +
           " times and none was complete: it needs intact answers to 0x43, 0x44 and 0x47 "
           "before the 0x42 answer that closes it" +
           (missing.empty() ? std::string() : "; " + missing);
}

std::string layout_note(const standin::Line& line, const UnitView& u)
{
    const standin::AddressCounts& c = line.counts(u.adr);
    // The length of the 0x42 answers the device takes, when they all have one.
    const std::size_t need = needed(0x42, u);
    std::size_t info = 0;
    for (const standin::AnswerKind& k : c.answers) {
        if (k.count == 0 || k.command != 0x42 || k.rtn != 0 || k.info < need) continue;
        if (info != 0 && k.info != info) return {};
        info = k.info;
    }
    if (info == 0) return {};
    const Layout reader = read_by(u.polled, u.has_df);
    const Layout seen = seen_layout(c, info);
    if (seen == reader || (seen == Layout::kUnknown && info != need + 1)) return {};
    const std::string who = std::string(u.polled ? "driver" : "listener") + " reads with has_df " +
                            (u.has_df ? "1" : "0");
    std::string out = "the 0x42 answers of address " + std::to_string(u.adr) + " carry " +
                      std::to_string(info) + " INFO bytes";
    if (info == need)
        out += ", as the " + who + ",";
    else if (info == need + 1)
        out += ", one more than the " + who + ",";
    else
        out += ", " + std::to_string(info - need) + " more than the " + who + ",";
    if (seen == Layout::kUnknown)
        return out +
               " and fit neither a DF byte before the values nor the polling driver's count "
               "byte: the values may be read a byte off";
    return out + " and look like " + facts(seen).text + ": " + misread_text(reader, seen) + "; " +
           layout_advice(u, seen);
}

std::string rounds_note(const standin::Line& line, const UnitView& u, std::uint64_t opened,
                        std::uint64_t rounds)
{
    // A tap that starts within a cycle, or a run that ends within one, costs a round.
    if (rounds == 0 || opened <= rounds + 1) return {};
    return missing_answers(line.counts(u.adr), u, opened, rounds);
}

std::string withheld_reason(const standin::AddressCounts& c)
{
    if (c.withheld == 0) return {};
    const std::string to = hex_byte(c.withheld_to), before = hex_byte(c.withheld_before);
    std::string why =
        std::to_string(c.withheld) +
        (c.withheld == 1 ? " late answer withheld: it" : " late answers withheld: each") +
        " answered " + to + " after the master had asked " + before + ", and the " + before +
        " answer came next";
    if (c.withheld_late_ms >= 0)
        why += " (the last " + std::to_string(c.withheld_late_ms) + " ms after its query)";
    return why + "; handed over, it would have been taken for the " + before + " answer";
}

std::string late_reason(std::uint64_t answers, std::int64_t lateness_ms, bool polled,
                        long long answer_timeout_ms)
{
    const bool one = answers == 1;
    std::string why = std::to_string(answers) + (one ? " answer" : " answers");
    if (polled)
        why += " came after the " + std::to_string(answer_timeout_ms) + " ms answer time-out and " +
               (one ? "was" : "were") + " dropped";
    else
        why += std::string(
                   " came after the master had asked again, before the next query's own "
                   "answer, and ") +
               (one ? "was" : "were") + " withheld";
    if (lateness_ms >= 0)
        why += "; the last " + std::to_string(lateness_ms) + " ms after its query";
    return why + ": its round lacks that answer";
}

std::string unit_health_text(const UnitHealthEvent& e)
{
    if (e.change == UnitHealthEvent::Change::kAnswering)
        return e.answering ? "answering again" : "silent: " + e.reason;
    if (e.late) return "answering late: " + e.late_reason;
    return "answering on time again after " + std::to_string(e.late_answers) + " late " +
           (e.late_answers == 1 ? "answer" : "answers");
}

// The fields are summed one by one, so a counter added to yd::LineStats needs its own line here or
// it will be missing from the run's totals.
void add_stats(yd::LineStats& total, const yd::LineStats& s)
{
    total.frames += s.frames;
    total.bad_frames += s.bad_frames;
    total.other_adr_frames += s.other_adr_frames;
    total.skipped_bytes += s.skipped_bytes;
    total.damaged.not_hex += s.damaged.not_hex;
    total.damaged.bad_lchksum += s.damaged.bad_lchksum;
    total.damaged.bad_length += s.damaged.bad_length;
    total.damaged.bad_chksum += s.damaged.bad_chksum;
    total.damaged.no_eoi += s.damaged.no_eoi;
    total.damaged.overrun += s.damaged.overrun;
}

// The master alone decides whether the unit counts as polled. Without one, baud and
// answer_timeout_ms stay 0, which is harmless as no_round_reason reads them only for polled units.
UnitView unit_view(const LineSpec& spec, const standin::LineMaster* master, std::uint8_t adr,
                   bool has_df, std::uint64_t timeouts)
{
    UnitView u;
    u.adr = adr;
    u.polled = master != nullptr;
    u.has_df = has_df;
    u.timeouts = timeouts;
    u.longest_answer_ms = spec.longest_answer().count();
    if (master != nullptr) {
        u.baud = master->timing().baud;
        u.answer_timeout_ms = master->timing().answer_timeout.count();
    }
    return u;
}

LineReport report_line(const LineSpec& spec, const standin::Line& line,
                       const standin::LineMaster* master, const std::vector<UnitOnLine>& units,
                       bool explain)
{
    const std::string& name = spec.name;
    LineReport r;
    r.name = name;
    r.stats = line.stats();
    for (int a = 0; a < 256; ++a) {
        const auto adr = static_cast<std::uint8_t>(a);
        const standin::AddressCounts& c = line.counts(adr);
        const PMBusProtocol* dev = line.device_at(adr);
        if (c.frames == 0 && c.bad_frames == 0 && dev == nullptr) continue;
        AddressReport& ar = r.addresses.emplace_back();
        ar.adr = adr;
        ar.counts = c;
        ar.polled = master != nullptr;
        ar.timeouts = ar.polled ? master->counts(adr).timeouts : 0;
        if (dev == nullptr) continue;
        ar.has_unit = true;
        ar.data_id = dev->data_id;
        UnitView u = unit_view(spec, master, adr, false, ar.timeouts);
        for (const UnitOnLine& unit : units)
            if (unit.dev == dev) {
                u.has_df = unit.has_df;
                ar.rounds = unit.rounds;
                // With no round, the reason says why.
                ar.silent = unit.silent && unit.rounds > 0;
                if (ar.silent)
                    ar.silent_since = unit.silent_since, ar.silent_reason = unit.silent_reason;
            }
        // The listener's round opens on 0x43, the driver's cycle on 0x42.
        ar.rounds_opened = c.command_count(u.polled ? 0x42 : 0x43);
        if (ar.rounds == 0 && explain) ar.reason = no_round_reason(line, name, u);
        ar.note = layout_note(line, u);
        if (explain) {
            const std::string missing = rounds_note(line, u, ar.rounds_opened, ar.rounds);
            if (!missing.empty()) ar.note += (ar.note.empty() ? "" : "; ") + missing;
        }
    }
    return r;
}

// The rounds are the whole run's, passed in by the caller and not summed from the addresses.
SummaryEvent summarize(std::vector<LineReport> lines, std::uint64_t rounds, bool explain)
{
    SummaryEvent s;
    s.rounds = rounds;
    for (const LineReport& l : lines) {
        add_stats(s.total, l.stats);
        // The first reason in line order, then address order, is kept; later ones remain in their
        // own address reports.
        for (const AddressReport& a : l.addresses)
            if (s.reason.empty()) s.reason = a.reason;
    }
    // This covers a run in which no address supplied a reason, for example lines without any unit
    // where nothing was heard.
    if (rounds == 0 && explain && s.reason.empty() && s.total.frames == 0 &&
        s.total.bad_frames == 0)
        s.reason = "no frames were heard: check the port, the wiring and the baud rate";
    // One complete round anywhere clears the summary's reason, but not those of the addresses:
    // with 5 rounds from address 1 and none from address 2, findings still explains address 2.
    if (rounds != 0 || !explain) s.reason.clear();
    // The move comes last because the loop above still reads the lines.
    s.lines = std::move(lines);
    return s;
}

std::string silence_text(const AddressReport& a)
{
    // A default ptime is not_a_date_time, which is special; the text then leaves out the time.
    // Boost's ISO text carries no zone, so the "Z" is added by hand.
    const std::string since =
        a.silent_since.is_special()
            ? std::string()
            : " since " + boost::posix_time::to_iso_extended_string(a.silent_since) + "Z";
    return "silent" + since + ": " + a.silent_reason;
}

std::vector<std::string> findings(const SummaryEvent& summary)
{
    std::vector<std::string> told;
    for (const LineReport& l : summary.lines)
        for (const AddressReport& a : l.addresses) {
            // A reason and a silence do not meet at one address, as report_line sets the first
            // only with 0 rounds and the second only with more. A note can accompany either, so an
            // address gives at most two lines.
            const std::string where = l.name + ", address " + std::to_string(a.adr) + ": ";
            if (!a.reason.empty()) told.push_back(where + "no complete round: " + a.reason);
            if (!a.note.empty()) told.push_back(where + a.note);
            if (a.silent) told.push_back(where + silence_text(a));
        }
    // The summary's reason may be a copy of an address's own, so it is told only when no address
    // had anything to say.
    if (told.empty() && !summary.reason.empty())
        told.push_back("no complete round: " + summary.reason);
    return told;
}

}  // namespace tool
