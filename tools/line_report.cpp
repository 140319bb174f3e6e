// SPDX-License-Identifier: MIT
#include "tools/line_report.h"

#include <cstdio>
#include <sstream>

#include "device/queries.h"
#include "tools/json_events.h"

namespace tool {

namespace {

std::string hex2(unsigned b)
{
    char t[8];
    std::snprintf(t, sizeof t, "0x%02X", b & 0xFFu);
    return t;
}

// The INFO bytes of the unit's round answers as the device reads them; the
// 0x42 answer depends on the layout.
std::size_t needed(std::uint8_t cid2, const UnitView& u)
{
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
    std::uint16_t info = 0;     // of the short or long answers, the most common length
    std::uint64_t longer = 0;   // RTN 0, exactly one byte longer than needed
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
            if (k.info == need + 1) a.longer += k.count, a.info = k.info;
        }
    }
    return a;
}

std::string addresses_heard(const standin::Line& line, std::uint8_t but)
{
    std::string out;
    int n = 0;
    for (int a = 0; a < 256; ++a) {
        if (a == but || line.counts(static_cast<std::uint8_t>(a)).frames == 0) continue;
        if (++n > 8) {
            out += ", …";
            break;
        }
        if (!out.empty()) out += ", ";
        out += std::to_string(a);
    }
    return out;
}

const std::uint8_t kRound[] = {0x43, 0x44, 0x47, 0x42};

}  // namespace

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
    if (c.frames == 0 || (u.polled && answers == 0)) {
        const std::string others = addresses_heard(line, u.adr);
        if (!others.empty())
            return std::string(u.polled ? "answers" : "frames") + " came only for " +
                   (others.find(',') == std::string::npos ? "address " : "addresses ") + others +
                   ", none for address " + adr +
                   ": set protocol.adr (or --adr) to the unit's address";
        if (u.polled)
            return "address " + adr + " did not answer (" + std::to_string(u.timeouts) +
                   " time-outs): check the port, the wiring, the baud rate and the unit's address";
    }
    for (const std::uint8_t cid2 : kRound) {
        const Answers a = answers_to(c, cid2, u);
        if (a.ok == 0 && a.refused > 0)
            return "the unit refused " + hex2(cid2) + " with RTN " + hex2(unsigned(a.rtn)) + " (" +
                   rtn_meaning(a.rtn) + ")";
    }
    {
        const Answers a = answers_to(c, 0x42, u);
        const std::size_t need = needed(0x42, u);
        if (a.ok == 0 && a.short_ > 0) {
            const std::string got =
                "the 0x42 answers carry " + std::to_string(a.info) + " INFO bytes";
            if (u.has_df && std::size_t{a.info} + 1 == need)
                return got +
                       ", one fewer than has_df 1 in the settings reads (a DF byte before "
                       "the values): set appSetting.has_df to 0";
            if (u.polled && std::size_t{a.info} + 1 == need)
                return got + ", one fewer than the driver's layout (" + std::to_string(need) +
                       ": twelve values, a count byte, six values): the unit answers in the "
                       "listener's layout; listen to its line instead";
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
                return "no " + hex2(cid2) + " command was heard for address " + adr +
                       ": a round needs the answers to 0x43, 0x44 and 0x47, closed by the 0x42 "
                       "answer";
    }
    for (const std::uint8_t cid2 : {std::uint8_t{0x43}, std::uint8_t{0x44}, std::uint8_t{0x47}}) {
        const Answers a = answers_to(c, cid2, u);
        if (a.ok == 0 && a.short_ > 0)
            return "the " + hex2(cid2) + " answers carry " + std::to_string(a.info) +
                   " INFO bytes, fewer than the " + std::to_string(needed(cid2, u)) +
                   " the round needs";
    }
    if (c.bad_frames > 0)
        return std::to_string(c.bad_frames) + " frames of address " + adr +
               " were damaged: check the wiring and the baud rate";
    if (u.polled)
        return "no round was complete: the driver asks 0x42, 0x43, 0x44 and 0x47 in turn and "
               "needs an answer to each";
    return "a round opened (0x43) " + std::to_string(c.command_count(0x43)) +
           " times and none was complete: it needs intact answers to 0x43, 0x44 and 0x47 "
           "before the 0x42 answer that closes it";
}

std::string layout_note(const standin::Line& line, const UnitView& u)
{
    const Answers a = answers_to(line.counts(u.adr), 0x42, u);
    if (a.longer == 0 || a.longer < a.ok) return {};
    return "the 0x42 answers of address " + std::to_string(u.adr) + " carry " +
           std::to_string(a.info) + " INFO bytes, one more than the " +
           (u.polled ? "driver" : "listener") + " reads with has_df " + (u.has_df ? "1" : "0") +
           ": the values may be read a byte off" +
           (u.has_df ? std::string() : " (a DF byte: set appSetting.has_df to 1)");
}

void add_heard(Json::Value& address, const standin::AddressCounts& c)
{
    Json::Value commands(Json::objectValue);
    for (std::size_t k = 0; k < c.commands.size(); ++k)
        if (c.commands[k] != 0)
            commands[hex2(unsigned(standin::AddressCounts::kFirstCommand + k))] =
                Json::UInt(c.commands[k]);
    address["commands"] = commands;
    Json::Value answers(Json::arrayValue);
    for (const standin::AnswerKind& k : c.answers) {
        if (k.count == 0) continue;
        Json::Value a(Json::objectValue);
        a["to"] = k.command == 0 ? Json::Value() : Json::Value(hex2(k.command));
        a["rtn"] = k.rtn;
        a["info"] = k.info;
        a["count"] = Json::UInt(k.count);
        answers.append(a);
    }
    address["answers"] = answers;
    if (c.other_answers != 0) address["other_answers"] = Json::UInt(c.other_answers);
}

Json::Value damage_json(const yd::DamageCounts& d)
{
    Json::Value v(Json::objectValue);
    v["not_hex"] = Json::UInt64(d.not_hex);
    v["bad_lchksum"] = Json::UInt64(d.bad_lchksum);
    v["bad_length"] = Json::UInt64(d.bad_length);
    v["bad_chksum"] = Json::UInt64(d.bad_chksum);
    v["no_eoi"] = Json::UInt64(d.no_eoi);
    v["overrun"] = Json::UInt64(d.overrun);
    return v;
}

std::string text_report(const Json::Value& summary)
{
    std::ostringstream os;
    for (const Json::Value& l : summary["lines"]) {
        os << l["line"].asString() << ": " << l["frames"].asUInt64() << " frames, "
           << l["bad_frames"].asUInt64() << " damaged";
        std::string kinds;
        for (const auto& name : l["damaged"].getMemberNames())
            if (l["damaged"][name].asUInt64() != 0)
                kinds += (kinds.empty() ? "" : ", ") + name + " " +
                         std::to_string(l["damaged"][name].asUInt64());
        if (!kinds.empty()) os << " (" << kinds << ")";
        os << "\n";
        for (const Json::Value& a : l["addresses"]) {
            os << "  address " << a["adr"].asInt();
            if (a.isMember("data_id")) os << " (data id " << a["data_id"].asInt() << ")";
            os << ":";
            if (a.isMember("rounds"))
                os << " rounds " << a["rounds_opened"].asUInt64() << " opened, "
                   << a["rounds"].asUInt64() << " complete;";
            else
                os << " no unit;";
            os << " commands";
            if (a["commands"].empty()) os << " none";
            for (const auto& name : a["commands"].getMemberNames())
                os << " " << name << "×" << a["commands"][name].asUInt();
            os << "; answers";
            if (a["answers"].empty()) os << " none";
            for (const Json::Value& k : a["answers"])
                os << " " << (k["to"].isNull() ? std::string("?") : k["to"].asString()) << ":"
                   << k["info"].asUInt() << "B"
                   << (k["rtn"].asInt() != 0 ? " RTN " + hex2(k["rtn"].asUInt()) : std::string())
                   << "×" << k["count"].asUInt();
            os << "\n";
            if (a.isMember("reason"))
                os << "    no complete round: " << a["reason"].asString() << "\n";
            if (a.isMember("note")) os << "    note: " << a["note"].asString() << "\n";
        }
    }
    return os.str();
}

}  // namespace tool
