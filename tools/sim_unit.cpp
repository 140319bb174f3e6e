// SPDX-License-Identifier: MIT
#include "tools/sim_unit.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "device/veldrano.h"
#include "host/api/host_api.h"
#include "tools/errors.h"
#include "tools/json_file.h"
#include "tools/transports/pty_pair.h"

namespace tool {

namespace {

// Null leaves out untouched, so a member missing from the file keeps its built-in default. N comes
// from the array passed in: status demands exactly 9 entries, params exactly 33.
template <std::size_t N>
void read_bytes(const Json::Value& v, const char* key, const std::string& path,
                std::array<std::uint8_t, N>& out)
{
    if (v.isNull()) return;
    if (!v.isArray() || v.size() != N)
        throw BadInput(path + ": \"" + key + "\" must be an array of " + std::to_string(N) +
                       " bytes");
    for (Json::ArrayIndex i = 0; i < N; ++i) {
        // The type test comes first because asInt64 throws its own error on a text or an object. A
        // value written 3.0 counts as integral and passes.
        if (!v[i].isIntegral() || v[i].asInt64() < 0 || v[i].asInt64() > 255)
            throw BadInput(path + ": \"" + key + "\" holds a value that is not a byte");
        out[i] = static_cast<std::uint8_t>(v[i].asUInt());
    }
}

// Turns a fault's query into a CID2. Null gives 0, which fault() reads as every query. The
// branches mark bad input with 256, the first value past a byte, so that one check at the end
// reports it.
unsigned char query_code(const Json::Value& v, const std::string& path)
{
    if (v.isNull()) return 0;
    Json::LargestUInt n = 0;
    if (v.isIntegral()) {
        n = (v.isUInt() && v.asUInt() <= 255) ? v.asUInt() : 256;
    } else if (v.isString()) {
        const std::string t = v.asString();
        char* end = nullptr;
        // Base 0 follows the prefix: "0x44" and "68" both give 68, while "044" is octal and gives
        // 36.
        n = std::strtoul(t.c_str(), &end, 0);
        // The empty text needs its own test: strtoul stops at its terminator, so *end alone would
        // accept it as 0.
        if (t.empty() || *end != '\0') n = 256;
    } else {
        n = 256;
    }
    if (n > 255) throw BadInput(path + ": a fault's \"query\" is not a command code");
    return static_cast<unsigned char>(n);
}

}  // namespace

// Fills the default parameters with 10, 11 and so on up to 42, so no two bytes are alike.
UnitScenario::UnitScenario()
{
    for (std::size_t i = 0; i < params.size(); ++i) params[i] = static_cast<std::uint8_t>(10 + i);
}

// Starts from the built-in scenario and replaces only the members the file holds. The work is done
// on a local object, so an exception never leaves the caller with a half-read scenario.
UnitScenario UnitScenario::load(const std::string& path)
{
    const Json::Value v = read_json_file(path, "scenario");
    UnitScenario sc;
    const Json::Value& analog = v["analog"];
    if (!analog.isNull()) {
        if (!analog.isArray() || analog.size() != 18)
            throw BadInput(path + ": \"analog\" must be an array of 18 numbers");
        for (Json::ArrayIndex i = 0; i < 18; ++i) {
            if (!analog[i].isIntegral() || analog[i].asInt64() < -32768 ||
                analog[i].asInt64() > 32767)
                throw BadInput(path + ": \"analog\" holds a value outside -32768..32767");
            sc.analog[i] = analog[i].asInt();
        }
    }
    if (!v["drift"].isNull()) {
        // The lower bound matters to next_cycle(): std::clamp from -drift to drift needs a drift
        // that is not negative.
        if (!v["drift"].isIntegral() || v["drift"].asInt64() < 0 || v["drift"].asInt64() > 1000)
            throw BadInput(path + ": \"drift\" must be a number from 0 to 1000");
        sc.drift = v["drift"].asInt();
    }
    read_bytes(v["status"], "status", path, sc.status);
    read_bytes(v["params"], "params", path, sc.params);
    const Json::Value& alarms = v["alarms"];
    if (!alarms.isNull()) {
        if (!alarms.isObject()) throw BadInput(path + ": \"alarms\" must be an object");
        // The file's alarms replace the built-in ones for bytes 0 and 8 as a whole; an empty
        // object therefore means no alarms.
        sc.alarms.clear();
        for (const auto& name : alarms.getMemberNames()) {
            char* end = nullptr;
            const long byte = std::strtol(name.c_str(), &end, 10);
            // The upper bound keeps the key inside the 35-byte array that info_for() indexes
            // without a further check.
            if (name.empty() || *end != '\0' || byte < 0 || byte > 34)
                throw BadInput(path + ": \"alarms\": " + name + " is not an alarm byte (0..34)");
            const Json::Value& seq = alarms[name];
            // An empty sequence must be refused: info_for() takes the cycle modulo its length,
            // which would divide by zero.
            if (!seq.isArray() || seq.empty())
                throw BadInput(path + ": \"alarms\": " + name + " needs an array of values");
            std::vector<int> values;
            for (const auto& x : seq) {
                if (!x.isIntegral() || x.asInt64() < 0 || x.asInt64() > 255)
                    throw BadInput(path + ": \"alarms\": " + name +
                                   " holds a value that is not a byte");
                values.push_back(x.asInt());
            }
            sc.alarms[static_cast<int>(byte)] = values;
        }
    }
    if (!v["has_df"].isNull()) {
        if (!v["has_df"].isBool()) throw BadInput(path + ": \"has_df\" must be true or false");
        sc.has_df = v["has_df"].asBool();
    }
    const Json::Value& refuse = v["refuse"];
    if (!refuse.isNull()) {
        if (!refuse.isObject()) throw BadInput(path + ": \"refuse\" must be an object");
        for (const auto& name : refuse.getMemberNames()) {
            const Json::Value& rtn = refuse[name];
            // RTN 0 is not allowed here because answer() uses 0 for a command it accepts.
            if (!rtn.isUInt() || rtn.asUInt() == 0 || rtn.asUInt() > 255)
                throw BadInput(path + ": \"refuse\": " + name + " needs an RTN 1..255");
            char* end = nullptr;
            const unsigned long cid2 = std::strtoul(name.c_str(), &end, 0);
            if (name.empty() || *end != '\0' || cid2 < 0x41 || cid2 > 0x7F)
                throw BadInput(path + ": \"refuse\": " + name + " is not a command code");
            sc.refuse[static_cast<unsigned char>(cid2)] = static_cast<unsigned char>(rtn.asUInt());
        }
    }
    const Json::Value& faults = v["faults"];
    if (!faults.isNull()) {
        if (!faults.isArray()) throw BadInput(path + ": \"faults\" must be an array");
        for (const auto& f : faults) {
            Fault fault;
            if (!f.isObject() || !f["cycle"].isIntegral() || !f["kind"].isString())
                throw BadInput(path + ": a fault needs a \"cycle\" and a \"kind\"");
            fault.cycle = f["cycle"].asInt();
            // Without until the fault covers its own cycle only. A negative value is kept as it
            // is, and fault() treats it as having no end.
            fault.until = f["until"].isNull() ? fault.cycle : f["until"].asInt();
            fault.kind = f["kind"].asString();
            fault.query = query_code(f["query"], path);
            if (!f["adr"].isNull()) {
                if (!f["adr"].isUInt() || f["adr"].asUInt() < 1 || f["adr"].asUInt() > 255)
                    throw BadInput(path + ": a fault's \"adr\" is not a unit's address (1..255)");
                fault.adr = static_cast<std::uint8_t>(f["adr"].asUInt());
            }
            // The kind is matched as plain text in fault(), so a misspelt one would otherwise be
            // accepted and never take effect.
            if (fault.kind != "noise" && fault.kind != "other_adr" && fault.kind != "bad_chksum" &&
                fault.kind != "bad_lchksum" && fault.kind != "bad_rtn" && fault.kind != "silent" &&
                fault.kind != "late")
                throw BadInput(
                    path + ": unknown fault kind " + fault.kind +
                    " (noise, other_adr, bad_chksum, bad_lchksum, bad_rtn, silent, late)");
            sc.faults.push_back(fault);
        }
    }
    return sc;
}

// Returns the first match in file order. With cycle 2, until 5 covers cycles 2 to 5, until 1
// covers only 2, and until -1 covers 2 onwards. A query or adr of 0 matches anything, whether it
// stands in the fault or in the call. The pointer leads into faults and holds only while that
// vector is unchanged.
const Fault* UnitScenario::fault(int cycle, const std::string& kind, unsigned char query,
                                 std::uint8_t adr) const
{
    for (const Fault& f : faults)
        if (cycle >= f.cycle && (f.until < 0 || cycle <= std::max(f.cycle, f.until)) &&
            f.kind == kind && (query == 0 || f.query == 0 || f.query == query) &&
            (adr == 0 || f.adr == 0 || f.adr == adr))
            return &f;
    return nullptr;
}

// The address is used twice: by the decoder and again by answer(), which can also be called
// directly. cycle_ starts at -1, so the first 0x42 request opens cycle 0.
SimUnit::SimUnit(UnitScenario scenario, AnalogLayout layout, std::uint8_t ver, std::uint8_t adr,
                 std::uint32_t seed)
    : sc_(std::move(scenario)), layout_(layout), ver_(ver), adr_(adr), rng_(seed), decoder_(adr)
{
}

void SimUnit::next_cycle()
{
    ++cycle_;
    for (int& o : offset_) {
        // Raw engine output: the same walk from the same seed on every platform.
        o += static_cast<int>(rng_() % 5) - 2;
        // With drift 5, an offset of 4 and a step of +2 give 6, which is cut to 5. A drift of 0
        // holds every value at its base.
        o = std::clamp(o, -sc_.drift, sc_.drift);
    }
}

// Builds the INFO without moving the simulation on, so repeated queries within one cycle get the
// same values. Only answer() advances the cycle.
std::vector<unsigned char> SimUnit::info_for(unsigned char cid2) const
{
    // Before the first 0x42 the cycle is -1, which would turn into a huge index below; such
    // queries see cycle 0.
    const int c = std::max(cycle_, 0);
    switch (cid2) {
        case 0x42: {
            const auto values = answer::values_of(
                [&](int k) { return sc_.analog[std::size_t(k)] + offset_[std::size_t(k)]; });
            return answer::analog(values, layout_,
                                  sc_.has_df ? std::optional<std::uint8_t>(0) : std::nullopt);
        }
        case 0x43: return answer::status(sc_.status);
        case 0x44: {
            std::array<std::uint8_t, 35> a{};
            // A sequence {0, 2, 0} gives 2 in cycle 1 and again in cycle 4, as 4 % 3 = 1. Bytes
            // without an entry stay 0.
            for (const auto& [byte, seq] : sc_.alarms)
                a[static_cast<std::size_t>(byte)] =
                    static_cast<std::uint8_t>(seq[static_cast<std::size_t>(c) % seq.size()]);
            return answer::alarms(a);
        }
        case 0x47: return answer::params(sc_.params);
        default: return {};
    }
}

std::vector<unsigned char> SimUnit::answer(const unsigned char* decoded, std::size_t size)
{
    if (decoded == nullptr || size < yd::kDecodedHeader || decoded[1] != adr_) return {};
    // A late answer held back goes out now, before this request's own.
    std::vector<unsigned char> late;
    late.swap(late_);
    const unsigned char cid1 = decoded[2];
    const unsigned char cid2 = decoded[3];
    const unsigned char* info = decoded + yd::kDecodedHeader;
    const std::size_t len = size - yd::kDecodedHeader;
    unsigned char rtn = 0;
    std::vector<unsigned char> data;
    if (cid1 != VELDRANO::kCid1) {
        rtn = 0x04;
    } else {
        switch (cid2) {
            case 0x42:
                next_cycle();
                data = info_for(cid2);
                break;
            case 0x43:
            case 0x44:
            case 0x47: data = info_for(cid2); break;
            case 0x45:
                if (len >= 1) last_control = info[0];
                break;
            case 0x49: last_parameter.assign(info, info + len); break;
            case 0x4E: last_time.assign(info, info + len); break;
            default: rtn = 0x04; break;
        }
    }
    if (const auto r = sc_.refuse.find(cid2); r != sc_.refuse.end()) {
        rtn = r->second;
        data.clear();
    }
    const int c = std::max(cycle_, 0);
    if (sc_.fault(c, "silent", cid2, adr_) != nullptr) return late;
    if (sc_.fault(c, "bad_rtn", cid2, adr_) != nullptr) {
        rtn = 0x02;
        data.clear();
    }
    std::vector<unsigned char> out(yd::encoded_size(data.size()));
    out.resize(yd::encode_frame(ver_, adr_, cid1, rtn, data.data(), data.size(), out.data()));
    if (sc_.fault(c, "bad_chksum", cid2, adr_) != nullptr) {
        // The last CHKSUM digit, changed to another hex digit.
        unsigned char& d = out[out.size() - 2];
        d = d == '0' ? '1' : '0';
    }
    if (sc_.fault(c, "bad_lchksum", cid2, adr_) != nullptr) {
        // The LCHKSUM digit of LENGTH (after SOI and 8 header digits), changed.
        unsigned char& d = out[9];
        d = d == '0' ? '1' : '0';
    }
    if (sc_.fault(c, "late", cid2, adr_) != nullptr) {
        late_ = std::move(out);
        return late;
    }
    if (late.empty()) return out;
    late.insert(late.end(), out.begin(), out.end());
    return late;
}

// Runs reply inside this call, once for each answered request. Damaged frames and silent answers
// produce no call at all.
void SimUnit::feed(const unsigned char* data, std::size_t n,
                   const std::function<void(const std::vector<unsigned char>&)>& reply)
{
    decoder_.feed(data, n, [&](yd::FrameEvent ev, const unsigned char* decoded, std::size_t size) {
        if (ev != yd::FrameEvent::kGood) return;
        std::vector<unsigned char> a = answer(decoded, size);
        if (!a.empty()) reply(a);
    });
}

void serve_units(int fd, std::vector<SimUnit>& units, const std::atomic<bool>& stop)
{
    PtyEnd line(fd, "the units' line");
    const auto reply = [&line](const std::vector<unsigned char>& a) {
        line.write_all(a.data(), a.size());
    };
    while (!stop)
        pump({&line}, 20, [&](std::size_t, const unsigned char* data, std::size_t n) {
            // Each unit is given all the bytes and picks out its own requests by address. Two
            // units with the same address would both answer.
            for (SimUnit& unit : units) unit.feed(data, n, reply);
        });
}

}  // namespace tool
