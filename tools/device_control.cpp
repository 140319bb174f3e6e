// SPDX-License-Identifier: MIT
#include "tools/device_control.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <set>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/control_codes.h"
#include "device/veldrano.h"
#include "tools/errors.h"

namespace tool {

namespace {

// The empty indentation makes the writer put the whole value on one line, with no line breaks or
// padding in the request.
std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Exactly YYYY-MM-DDTHH:MM:SS, every field with its leading zeros.
bool clock_form(const std::string& s)
{
    // Here d stands for any digit and every other character for itself. sizeof counts the closing
    // null, so the length wanted is 19.
    static const char form[] = "dddd-dd-ddTdd:dd:dd";
    if (s.size() != sizeof form - 1) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i])
            return false;
    return true;
}

// The first member name given twice in any object of v, or null.
const rapidjson::Value* duplicate_key(const rapidjson::Value& v)
{
    // Walks depth first; a scalar has no members and falls through to null. The pointer returned
    // points into v's document and is valid only as long as that is.
    if (v.IsArray()) {
        for (const auto& e : v.GetArray())
            if (const auto* d = duplicate_key(e)) return d;
    } else if (v.IsObject()) {
        // One set for each object, so a name may come again at another depth: {"a":{"a":1}}
        // passes, {"a":1,"a":2} does not.
        std::set<std::string> names;
        for (const auto& m : v.GetObject()) {
            if (!names.emplace(m.name.GetString(), m.name.GetStringLength()).second) return &m.name;
            if (const auto* d = duplicate_key(m.value)) return d;
        }
    }
    return nullptr;
}

// Throws BadInput, in one line, unless payload is one JSON value in RFC 8259
// form: no comments, no text after it, no key twice in an object. jsoncpp's
// strict mode still takes a comment after a value or a comma, so RapidJSON's
// reader (without comments) says whether the text is JSON at all.
void check_strict_json(const std::string& payload)
{
    rapidjson::Document d;
    // Without the flag RapidJSON would let malformed UTF-8 inside strings through.
    d.Parse<rapidjson::kParseValidateEncodingFlag>(payload.data(), payload.size());
    if (d.HasParseError()) {
        const std::size_t at = d.GetErrorOffset();
        if (d.GetParseError() == rapidjson::kParseErrorDocumentEmpty)
            throw BadInput("not JSON: the message is empty");
        // The offset can equal the size when the text breaks off early, hence the bounds test
        // before the byte is looked at. Offsets count from 0, the messages from 1.
        if (at < payload.size() && payload[at] == '/')
            throw BadInput("not JSON: a comment at byte " + std::to_string(at + 1) +
                           " (JSON has no comments)");
        std::string why = rapidjson::GetParseError_En(d.GetParseError());
        // RapidJSON's reasons are whole sentences; the full stop and the capital go so that the
        // reason fits in the middle of this one.
        if (!why.empty() && why.back() == '.') why.pop_back();
        if (!why.empty())
            why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        throw BadInput("not JSON: " + why + " at byte " + std::to_string(at + 1));
    }
    if (!d.IsObject()) throw BadInput("not a JSON object with one of set_time, set_param, power");
    // k points into d, so the name is copied into the message before d goes out of scope.
    if (const rapidjson::Value* k = duplicate_key(d))
        throw BadInput("not JSON for a request: the key \"" +
                       std::string(k->GetString(), k->GetStringLength()) + "\" is given twice");
}

}  // namespace

std::string time_request(const std::string& when, const std::string& option)
{
    boost::posix_time::ptime t;
    if (when == "now") {
        t = boost::posix_time::second_clock::local_time();
    } else {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        char tail = 0;
        // clock_form comes first because sscanf alone would take signs, blanks and short fields. A
        // seventh conversion, into tail, would mean text after the seconds. Hour 24 is refused
        // here, as ptime would carry it into the next day.
        if (!clock_form(when) ||
            std::sscanf(when.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s,
                        &tail) != 6 ||
            h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
            throw BadInput(option + ": not now or YYYY-MM-DDTHH:MM:SS: " + when);
        try {
            // Month and day are left to the date constructor, which throws for a day the calendar
            // lacks, such as 2023-02-29.
            t = boost::posix_time::ptime(boost::gregorian::date(static_cast<unsigned short>(y),
                                                                static_cast<unsigned short>(mo),
                                                                static_cast<unsigned short>(d)),
                                         boost::posix_time::hours(h) +
                                             boost::posix_time::minutes(mi) +
                                             boost::posix_time::seconds(s));
        } catch (const std::exception&) {
            throw BadInput(option + ": no such date: " + when);
        }
    }
    const ttime stamp = get_ttime(t);
    // Copied by iterators, so a zero byte in the stamp does not cut the string short.
    return std::string(stamp.begin(), stamp.end());
}

ControlRequest set_time_request(const std::string& when, const std::string& option)
{
    return {control::kSetTime, control::kSetTimeResult, time_request(when, option), "set time"};
}

ControlRequest set_param_request(int value)
{
    // The value is not range-checked here; parse_control_message does that for messages, and any
    // other caller has to keep to the range itself.
    Json::Value r(Json::objectValue);
    r["signal_id"] = control::kSetPointSignal;
    r["SetValue"] = value;
    return {control::kSetParameter, control::kSetParameterResult, compact(r), "set parameter"};
}

ControlRequest power_request(bool on, int b_mode)
{
    // Mode 2 takes a JSON object naming the signal; every other mode gets the bare signal constant
    // as its input.
    if (b_mode == 2) {
        Json::Value r(Json::objectValue);
        r["signal_id"] = on ? control::kSwitchOnSignalMode2 : control::kSwitchOffSignalMode2;
        return {control::kRemoteControl, control::kRemoteControlResult, compact(r),
                "remote control"};
    }
    return {control::kRemoteControl, control::kRemoteControlResult,
            on ? control::kSwitchOnSignal : control::kSwitchOffSignal, "remote control"};
}

ControlMessage parse_control_message(const std::string& payload)
{
    if (payload.size() > 512) throw BadInput("more than 512 bytes");
    check_strict_json(payload);
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    ControlMessage m;
    std::string errors;
    if (!reader->parse(payload.data(), payload.data() + payload.size(), &m.request, &errors)) {
        // What RapidJSON takes jsoncpp takes too; its reason is on the
        // line after the position, put on one.
        std::string why;
        for (char c : errors) why += c == '\n' ? ' ' : c;
        while (!why.empty() && (why.back() == ' ' || why.back() == '*')) why.pop_back();
        throw BadInput("not JSON: " + why);
    }
    if (!m.request.isObject())
        throw BadInput("not a JSON object with one of set_time, set_param, power");
    int kinds = 0;
    for (const std::string& name : m.request.getMemberNames()) {
        const Json::Value& v = m.request[name];
        if (name == "id") {
            if (!v.isString()) throw BadInput("id: not a text");
            if (v.asString().empty() || v.asString().size() > 64)
                throw BadInput("id: not 1 to 64 bytes");
            m.id = v;
        } else if (name == "set_time") {
            ++kinds;
            if (!v.isString()) throw BadInput("set_time: not now or YYYY-MM-DDTHH:MM:SS");
            time_request(v.asString(), "set_time");
            m.set_time = v.asString();
        } else if (name == "set_param") {
            ++kinds;
            // 245.0 and "245" are not integers on the wire of this message.
            const bool integer = v.type() == Json::intValue || v.type() == Json::uintValue;
            if (!integer || !v.isInt() || v.asInt() < control::kSetPointMin ||
                v.asInt() > control::kSetPointMax)
                throw BadInput("set_param: not an integer from " +
                               std::to_string(control::kSetPointMin) + " to " +
                               std::to_string(control::kSetPointMax));
            m.set_param = true;
            m.param = v.asInt();
        } else if (name == "power") {
            ++kinds;
            if (!v.isString() || (v.asString() != "on" && v.asString() != "off"))
                throw BadInput("power: not on or off");
            m.power = v.asString();
        } else {
            throw BadInput("unknown member " + name + " (set_time, set_param, power, id)");
        }
    }
    if (kinds != 1) throw BadInput("not exactly one of set_time, set_param, power");
    // A request delivered again is known by its id.
    if (m.id.isNull()) throw BadInput("no id (a text of 1 to 64 bytes, new for each request)");
    return m;
}

ControlRequest request_of(const ControlMessage& m, int b_mode)
{
    // An accepted set_time is never empty, so empty means absent. With neither this nor set_param
    // the message is taken as power, and anything but "on" switches off, so m must come from
    // parse_control_message.
    if (!m.set_time.empty()) return set_time_request(m.set_time, "set_time");
    if (m.set_param) return set_param_request(m.param);
    return power_request(m.power == "on", b_mode);
}

}  // namespace tool
