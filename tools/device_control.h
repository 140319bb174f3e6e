// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

#include "host/api/host_api.h"
#include "tools/events.h"

class VELDRANO;

namespace tool {

/** A request for the polling driver's DeviceIoControl. */
struct ControlRequest {
    int code = 0;         // control::kSetTime, kSetParameter or kRemoteControl
    int result_code = 0;  // the code that reads its result back
    std::string input;
    const char* what = "";  // "set time", "set parameter", "remote control"
};

/** The 7 bytes of the 0x4E request for "now" or YYYY-MM-DDTHH:MM:SS (the
 *  unit's local time). Throws BadInput naming option. */
std::string time_request(const std::string& when, const std::string& option);

ControlRequest set_time_request(const std::string& when, const std::string& option);
/** Parameter 0x86; value in control::kSetPointMin..kSetPointMax. */
ControlRequest set_param_request(int value);
/** Switches the unit on or off, in the request form of its operating mode. */
ControlRequest power_request(bool on, int b_mode);

/** A request as a control message carries it: a JSON object with exactly
 *  one of "set_time" ("now" or YYYY-MM-DDTHH:MM:SS), "set_param" (an integer
 *  in control::kSetPointMin..kSetPointMax) or "power" ("on" or "off"), and "id", a text of 1
 *  to 64 bytes that the result repeats and that tells a request delivered
 *  again. Strict JSON: no comments, no key twice, nothing after the object. */
struct ControlMessage {
    Json::Value request;  // the object as given
    Json::Value id;       // a string
    std::string set_time;
    bool set_param = false;
    int param = 0;
    std::string power;
};

/** Reads a control message; throws BadInput saying what is wrong with it. */
ControlMessage parse_control_message(const std::string& payload);

/** The request of a message for a unit in b_mode. */
ControlRequest request_of(const ControlMessage& m, int b_mode);

}  // namespace tool
