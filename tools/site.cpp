// SPDX-License-Identifier: MIT
#include "tools/site.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "device/queries.h"
#include "host/standin/byte_number.h"
#include "host/standin/serial_port.h"
#include "tools/errors.h"
#include "tools/json_file.h"
#include "tools/known_keys.h"
#include "tools/session.h"
#include "tools/settings_check.h"

namespace tool {

namespace {

// Keeps the trailing slash so that relative_to() can simply join the parts: "conf/site.json" gives
// "conf/", and a bare file name gives an empty folder.
std::string dir_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// An empty path stays empty instead of becoming the folder, since an empty workdir means the
// current folder. "units/101" under "conf/" becomes "conf/units/101".
std::string relative_to(const std::string& dir, const std::string& path)
{
    return path.empty() || path[0] == '/' ? path : dir + path;
}

// Checked access to JSON members, with errors that name the file and the key. It keeps a reference
// to the file name, so it must not outlive that string.
struct Reader {
    const std::string& file;

    [[noreturn]] void fail(const std::string& key, const std::string& what) const
    {
        throw BadInput(file + ": " + key + ": " + what);
    }
    // An empty text in the file is an error even for an optional member, so an empty result can
    // only mean that the member is absent.
    std::string text(const Json::Value& v, const std::string& key, bool required) const
    {
        if (v.isNull()) {
            if (required) fail(key, "missing");
            return {};
        }
        if (!v.isString() || v.asString().empty()) fail(key, "not a non-empty text");
        return v.asString();
    }
    // The fallback is not held against lo and hi. Callers use this to pass a marker that the file
    // itself cannot contain, such as -1 for pause_ms.
    int number(const Json::Value& v, const std::string& key, int fallback, int lo, int hi) const
    {
        if (v.isNull()) return fallback;
        if (!v.isIntegral() || v.asLargestInt() < lo || v.asLargestInt() > hi)
            fail(key,
                 "not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return v.asInt();
    }
    // Text shown in events: no control characters.
    std::string label(const Json::Value& v, const std::string& key, bool required) const
    {
        // An optional label may be empty, unlike text(). The comma expression only gives the last
        // branch a string type; fail() never returns.
        const std::string t = required       ? text(v, key, true)
                              : v.isNull()   ? std::string()
                              : v.isString() ? v.asString()
                                             : (fail(key, "not a text"), std::string());
        // The cast matters where char is signed: the UTF-8 bytes of "°" are negative there and
        // would be taken for control characters.
        for (const char c : t)
            if (static_cast<unsigned char>(c) < 0x20) fail(key, "holds a control character");
        return t;
    }
    // Reads names for the analog values 0 to 17. The list may leave gaps and keeps the file's
    // order, but an index may appear only once.
    ValueNames value_names(const Json::Value& v, const std::string& key) const
    {
        ValueNames out;
        if (v.isNull()) return out;
        if (!v.isArray()) fail(key, "not a list of {\"index\", \"name\", \"unit\", \"scale\"}");
        std::set<unsigned> seen;
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            const std::string k = key + "[" + std::to_string(i) + "]";
            const Json::Value& e = v[i];
            if (!e.isObject()) fail(k, "not an object");
            refuse_unknown_keys(e, {"index", "name", "unit", "scale"}, file, k);
            ValueName n;
            // Checked before number(), which would quietly turn a missing index into its fallback
            // of 0.
            if (e["index"].isNull()) fail(k + ".index", "missing");
            n.index = static_cast<unsigned>(number(e["index"], k + ".index", 0, 0, 17));
            if (!seen.insert(n.index).second)
                fail(k + ".index", std::to_string(n.index) + " is named twice");
            n.name = label(e["name"], k + ".name", true);
            n.unit = label(e["unit"], k + ".unit", false);
            const Json::Value& scale = e["scale"];
            if (!scale.isNull()) {
                // isNumeric guards asDouble, which throws on a type it cannot convert. A scale of
                // 0 would turn every reading into 0.
                if (!scale.isNumeric() || scale.isBool() || !std::isfinite(scale.asDouble()) ||
                    scale.asDouble() == 0)
                    fail(k + ".scale", "not a number other than 0");
                n.scale = scale.asDouble();
            }
            out.push_back(std::move(n));
        }
        return out;
    }
};

}  // namespace

std::chrono::milliseconds LineSpec::longest_answer() const
{
    // SOI, VER, ADR, CID1, RTN, LENGTH, INFO as hex, CHKSUM, EOI; ten bits
    // a character (8N1).
    const long long chars = 1 + 2 + 2 + 2 + 2 + 4 + 2 * (query::kPolledAnalogSize + 1) + 4 + 1;
    // Adding half the baud rate rounds to the nearest millisecond: 100 characters at 9600 baud
    // take 1000000 / 9600 = 104.17, giving 104. A baud rate of 0 or less gives 0 instead of a
    // division by zero.
    return std::chrono::milliseconds(baud > 0 ? (chars * 10 * 1000 + baud / 2) / baud : 0);
}

std::chrono::milliseconds LineSpec::answer_timeout() const
{
    using std::chrono::milliseconds;
    if (answer_timeout_ms > 0) return milliseconds(answer_timeout_ms);
    // A longest answer of 150 ms gives 450, raised to 500; one of 400 ms gives 700. A time-out set
    // in the site is returned above as it stands, even when below 500.
    return std::max(milliseconds(500), longest_answer() + milliseconds(300));
}

// The message carries the key but no file name, as the value may come from an option.
// SiteSpec::load adds its path when it catches the error.
std::uint8_t byte_number(const Json::Value& v, const std::string& key)
{
    if (const std::optional<std::uint8_t> b = standin::byte_number(v)) return *b;
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    throw BadInput(key + ": not a byte number (0..255, e.g. 1 or \"0x01\"): " +
                   (v.isString() ? v.asString() : Json::writeString(compact, v).substr(0, 40)));
}

// A file without "values" gives an empty list, not an error.
ValueNames load_value_names(const std::string& path)
{
    const Json::Value root = read_json_file(path, "value names");
    return Reader{path}.value_names(root["values"], "values");
}

SiteSpec single_unit_site(const CommonOptions& opt, LineRole role, const std::string& port,
                          int baud)
{
    LineSpec line;
    line.name = port;
    line.port = port;
    line.role = role;
    UnitSpec unit;
    unit.settings = load_settings(opt.settings);
    // A baud argument above 0 wins; otherwise baud_of() settles the rate. This happens before the
    // unit is moved away or dropped.
    line.baud = baud > 0 ? baud : baud_of(unit.settings, opt.baud, 9600);
    unit.settings_file = opt.settings;
    unit.workdir = opt.workdir;
    unit.data_id = opt.data_id;
    // With "any" the unit built above is not added to the line: of its settings, only the baud
    // rate has an effect.
    if (opt.adr == "any") {
        if (role == LineRole::kPoll)
            throw BadInput("--adr any: a master asks one address at a time");
        line.discover = true;
    } else {
        // Must precede the reading of protocol.adr, so that the option's address is the one used.
        // If there is still none, the unit gets address 1.
        apply_adr(unit.settings, opt.adr);
        const Json::Value& adr = unit.settings["protocol"]["adr"];
        const std::string key =
            opt.settings.empty() ? "protocol.adr" : opt.settings + ": protocol.adr";
        unit.adr = adr.isNull() ? 1 : byte_number(adr, key);
        line.units.push_back(std::move(unit));
    }
    SiteSpec site;
    site.lines.push_back(std::move(line));
    return site;
}

// Stops at the first error. Ports and data ids must be unique across the site, addresses only
// within a line. Each map keeps the key of the first user, so the message for a duplicate can name
// both places.
SiteSpec SiteSpec::load(const std::string& path)
{
    const Json::Value root = read_json_file(path, "site");
    const Reader r{path};
    const std::string dir = dir_of(path);
    refuse_unknown_keys(root, {"name", "lines"}, path, "");
    SiteSpec site;
    site.name = r.text(root["name"], "name", false);
    const Json::Value& lines = root["lines"];
    if (!lines.isArray() || lines.empty()) r.fail("lines", "not a list of lines");

    std::map<std::string, std::string> ports;      // port -> the key of its line
    std::map<std::int32_t, std::string> data_ids;  // data id -> the key of its unit
    for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
        const std::string lk = "lines[" + std::to_string(i) + "]";
        const Json::Value& l = lines[i];
        if (!l.isObject()) r.fail(lk, "not an object");
        refuse_unknown_keys(l,
                            {"port", "name", "baud_rate", "role", "discover", "pause_ms",
                             "answer_timeout_ms", "period_ms", "units"},
                            path, lk);
        LineSpec line;
        line.port = r.text(l["port"], lk + ".port", true);
        line.name = l["name"].isNull() ? line.port : r.text(l["name"], lk + ".name", true);
        // emplace leaves an existing entry alone, so the lookup in the message still finds the
        // first line that took the port.
        if (!ports.emplace(line.port, lk).second)
            r.fail(lk + ".port", line.port + " is already the port of " + ports[line.port]);
        if (!l["baud_rate"].isNull()) {
            try {
                line.baud = parse_baud(l["baud_rate"], lk + ".baud_rate");
            } catch (const std::invalid_argument& e) {
                // Adds the file name, which the error from parse_baud() is not given; the key is
                // already part of the call.
                throw BadInput(path + ": " + e.what());
            }
        }
        const std::string role = r.text(l["role"], lk + ".role", true);
        if (role == "listen")
            line.role = LineRole::kListen;
        else if (role == "poll")
            line.role = LineRole::kPoll;
        else
            r.fail(lk + ".role", "not listen or poll: " + role);
        if (!l["discover"].isNull() && !l["discover"].isBool())
            r.fail(lk + ".discover", "not true or false");
        // An absent member reads as false here; the check above has ruled out everything but null
        // and a boolean.
        line.discover = l["discover"].asBool();
        // The fallbacks here and for the time-out lie outside the permitted range, so they can
        // only mean "not given". A pause of 0 stays a real setting, distinct from -1.
        line.pause_ms = r.number(l["pause_ms"], lk + ".pause_ms", -1, 0, 60000);
        line.answer_timeout_ms =
            r.number(l["answer_timeout_ms"], lk + ".answer_timeout_ms", 0, 1, 60000);
        line.period_ms = r.number(l["period_ms"], lk + ".period_ms", 1000, 0, 3600000);

        const Json::Value& units = l["units"];
        if (!units.isNull() && !units.isArray()) r.fail(lk + ".units", "not a list of units");
        // Only a listening line with discover can do without units, since it creates them from the
        // addresses it hears. A polling line needs to know whom to ask.
        if (units.isNull() || units.empty()) {
            if (!(line.role == LineRole::kListen && line.discover))
                r.fail(lk + ".units", "no units (a listening line may say \"discover\": true)");
        }
        // Declared inside the loop, so that two lines may use the same address.
        std::map<int, std::string> adrs;
        for (Json::ArrayIndex k = 0; k < units.size(); ++k) {
            const std::string uk = lk + ".units[" + std::to_string(k) + "]";
            const Json::Value& u = units[k];
            if (!u.isObject()) r.fail(uk, "not an object");
            refuse_unknown_keys(u, {"adr", "data_id", "settings", "workdir", "values"}, path, uk);
            UnitSpec unit;
            if (u["adr"].isNull()) r.fail(uk + ".adr", "missing");
            try {
                unit.adr = byte_number(u["adr"], uk + ".adr");
            } catch (const BadInput& e) {
                throw BadInput(path + ": " + e.what());
            }
            if (!adrs.emplace(unit.adr, uk).second)
                r.fail(uk + ".adr",
                       std::to_string(unit.adr) + " is already the address of " + adrs[unit.adr]);
            // The data id defaults to the address. Two lines that both have a unit 1 therefore
            // need an explicit data_id for one of them, or the check below refuses the second.
            unit.data_id = r.number(u["data_id"], uk + ".data_id", unit.adr, INT32_MIN, INT32_MAX);
            if (!data_ids.emplace(unit.data_id, uk).second)
                r.fail(uk + ".data_id", std::to_string(unit.data_id) +
                                            " is already the data id of " + data_ids[unit.data_id]);
            const Json::Value& s = u["settings"];
            // A name is taken relative to the site file's folder, an object is validated in place,
            // and an absent member leaves the default empty object.
            if (s.isString()) {
                unit.settings_file = relative_to(dir, s.asString());
                unit.settings = load_settings(unit.settings_file);
            } else if (s.isObject()) {
                validate_settings(s, path, uk + ".settings");
                unit.settings = s;
                unit.settings_file = path;
            } else if (!s.isNull()) {
                r.fail(uk + ".settings", "not an object or the name of a settings file");
            }
            // Setting a member on anything but an object would throw an error from the JSON
            // library, without the file and key.
            if (!unit.settings.isObject()) r.fail(uk + ".settings", "not an object");
            // Replaces any address in the settings: the site file's adr decides. Indexing creates
            // "protocol" when the settings lack it.
            unit.settings["protocol"]["adr"] = unit.adr;  // an object, as validated
            unit.workdir = relative_to(dir, r.text(u["workdir"], uk + ".workdir", false));
            unit.values = r.value_names(u["values"], uk + ".values");
            line.units.push_back(std::move(unit));
        }
        site.lines.push_back(std::move(line));
    }
    return site;
}

}  // namespace tool
