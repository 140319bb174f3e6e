// SPDX-License-Identifier: MIT
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/json_read.h"
#include "device/control_codes.h"
#include "device/shared_members.h"
#include "device/veldrano.h"

using namespace control;

namespace {

// Copies exactly inLen bytes, so the input needs no terminator and an embedded NUL stays in the
// text.
std::string input_text(const void* in, int inLen)
{
    if (in == nullptr || inLen <= 0) return {};
    return std::string(static_cast<const char*>(in), static_cast<std::size_t>(inLen));
}

bool parse_json(const std::string& text, Json::Value& out)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
    // Nesting beyond the reader's depth limit is thrown, not returned:
    // such a request does not parse either.
    try {
        return reader.parse(text, out);
    } catch (const Json::Exception&) {
        return false;
    }
#pragma GCC diagnostic pop
}

// asString throws on an array or object, so callers test for these first. Numbers and booleans do
// convert to text.
bool has_no_text(const Json::Value& v)
{
    return v.isArray() || v.isObject();
}

/** The request's "signal_id": 1 with a usable id, 0 without one, -1 when it
 *  cannot be read as text. */
int request_signal_id(const Json::Value& request, std::string& id)
{
    if (!request.isObject()) return 0;
    const Json::Value* v = settings::member(request, "signal_id");
    if (v == nullptr) return 0;
    if (has_no_text(*v)) return -1;
    id = v->asString();
    // An empty id counts as absent and gives 0, not the -1 of an unreadable one.
    return id.empty() ? 0 : 1;
}

/** A set-point: a decimal number within kSetPointMin..kSetPointMax, blanks
 *  around it, a fractional part cut off. Anything else would send a wrong
 *  value. */
bool parse_set_value(const std::string& text, std::int16_t& out)
{
    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long magnitude = 0;
    int digits = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > -long{kSetPointMin}) return false;
    }
    if (*p == '.')
        for (++p; std::isdigit(static_cast<unsigned char>(*p)); ++p) ++digits;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (digits == 0 || *p != '\0' || p != text.c_str() + text.size()) return false;
    const long value = negative ? -magnitude : magnitude;
    if (value > kSetPointMax) return false;
    out = static_cast<std::int16_t>(value);
    return true;
}

}  // namespace

// A starting code stores itself in cmd_state, resets ctrl_result and opens the port before its
// input is checked, so a malformed request also discards the previous result. The three result
// codes only read ctrl_result and put nothing on the line.
int VELDRANO::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                              int& outWritten)
{
    std::printf("VELDRANO DeviceIoControl code:%d\n", code);
    std::fflush(stdout);

    const auto start = [&] {
        shared::store(cmd_state, static_cast<std::int32_t>(code));
        // Reset before the command goes out, so the outcome of an earlier command cannot be read
        // as that of this one.
        ctrl_result = -1;
        OpenPort();
    };
    const auto answer = [&](std::int32_t v) {
        // The answer is a 4-byte integer in the machine's byte order. A smaller or null buffer is
        // left untouched, and memcpy spares the caller any alignment rule.
        if (out != nullptr && outLen >= 4) {
            std::memcpy(out, &v, sizeof v);
            outWritten = 4;
        } else {
            outWritten = 0;
        }
    };

    switch (code) {
        case kSetTime:
            start();
            if (in == nullptr || inLen != 7) return -1;
            write_pmbus_cmd(kCid1, 0x4E, static_cast<const unsigned char*>(in), 7);
            if (out != nullptr && outLen >= 4) answer(1);
            return 0;
        case kSetTimeResult:
        case kSetParameterResult:
        case kRemoteControlResult: answer(ctrl_result); return 0;
        case kSetParameter: {
            start();
            Json::Value request;
            if (!parse_json(input_text(in, inLen), request)) return -1;
            return set_parameter(request);
        }
        case kRemoteControl: start(); return remote_control(in, inLen);
        default: answer(kUnknownRequest); return 0;
    }
}

// Gives -1 when the id or the value cannot be read. A missing id, a missing SetValue or an unknown
// id gives 0 with nothing sent, so 0 does not prove that a command went out.
int VELDRANO::set_parameter(const Json::Value& request)
{
    std::string id;
    const int usable = request_signal_id(request, id);
    if (usable <= 0) return usable;
    if (id == kSetPointSignal || id == kSetPointSignalMode2) {
        const Json::Value* v = settings::member(request, "SetValue");
        if (v == nullptr) return 0;
        std::int16_t value = 0;
        if (has_no_text(*v) || !parse_set_value(v->asString(), value)) return -1;
        // Split as unsigned so that negative values give plain bytes: -2 becomes 0xFFFE and goes
        // out as 0xFF, 0xFE, high byte first.
        const auto raw = static_cast<std::uint16_t>(value);
        const unsigned char data[3] = {kSetPointParameter, static_cast<unsigned char>(raw >> 8),
                                       static_cast<unsigned char>(raw & 0xFF)};
        write_pmbus_cmd(kCid1, 0x49, data, 3);
    } else if (id == kAlarmRuleSignal) {
        SetAOAlarmRule(id, request);
    }
    return 0;
}

// The mode decides the form of the input. In mode 1 the raw bytes must equal a signal id exactly,
// so a trailing blank or NUL prevents a match; in mode 2 they are a JSON object holding signal_id.
// In any other mode, or with an unknown id, command stays 0, nothing is sent and the result is
// still 0.
int VELDRANO::remote_control(const void* in, int inLen)
{
    unsigned char command = 0;
    if (b_mode_ == 1) {
        const std::string id = input_text(in, inLen);
        if (id == kSwitchOnSignal)
            command = kSwitchOn;
        else if (id == kSwitchOffSignal)
            command = kSwitchOff;
    } else if (b_mode_ == 2) {
        Json::Value request;
        if (!parse_json(input_text(in, inLen), request)) return -1;
        std::string id;
        const int usable = request_signal_id(request, id);
        if (usable <= 0) return usable;
        if (id == kSwitchOnSignalMode2)
            command = kSwitchOn;
        else if (id == kSwitchOffSignalMode2)
            command = kSwitchOff;
    }
    if (command != 0) write_pmbus_cmd(kCid1, 0x45, &command, 1);
    return 0;
}
