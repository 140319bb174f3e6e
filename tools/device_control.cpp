// SPDX-License-Identifier: MIT
#include "tools/device_control.h"

#include <cstdio>
#include <memory>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/control_codes.h"
#include "device/veldrano.h"
#include "tools/errors.h"
#include "tools/json_events.h"

namespace tool {

namespace {

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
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
        if (std::sscanf(when.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s,
                        &tail) != 6 ||
            h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
            throw BadInput(option + ": not now or YYYY-MM-DDTHH:MM:SS: " + when);
        try {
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
    return std::string(stamp.begin(), stamp.end());
}

ControlRequest set_time_request(const std::string& when, const std::string& option)
{
    return {control::kSetTime, control::kSetTimeResult, time_request(when, option), "set time"};
}

ControlRequest set_param_request(int value)
{
    Json::Value r(Json::objectValue);
    r["signal_id"] = control::kSetPointSignal;
    r["SetValue"] = value;
    return {control::kSetParameter, control::kSetParameterResult, compact(r), "set parameter"};
}

ControlRequest power_request(bool on, int b_mode)
{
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
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    ControlMessage m;
    std::string errors;
    if (!reader->parse(payload.data(), payload.data() + payload.size(), &m.request, &errors))
        throw BadInput("not JSON: " + errors.substr(0, errors.find('\n')));
    if (!m.request.isObject())
        throw BadInput("not a JSON object with one of set_time, set_param, power");
    int kinds = 0;
    for (const std::string& name : m.request.getMemberNames()) {
        const Json::Value& v = m.request[name];
        if (name == "id") {
            if (!v.isString() && v.type() != Json::intValue && v.type() != Json::uintValue)
                throw BadInput("id: not a string or an integer");
            if (v.isString() && v.asString().size() > 64) throw BadInput("id: more than 64 bytes");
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
            if (!integer || !v.isInt() || v.asInt() < -32768 || v.asInt() > 32767)
                throw BadInput("set_param: not an integer from -32768 to 32767");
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
    return m;
}

ControlRequest request_of(const ControlMessage& m, int b_mode)
{
    if (!m.set_time.empty()) return set_time_request(m.set_time, "set_time");
    if (m.set_param) return set_param_request(m.param);
    return power_request(m.power == "on", b_mode);
}

}  // namespace tool
