// SPDX-License-Identifier: MIT
#pragma once

// The control requests of DeviceIoControl: their codes (which are also the
// driver's cmd_state while one is under way), the codes that read their
// result back, and the signal ids and command bytes they carry.
namespace control {

constexpr int kSetTime = 300;        // 7 bytes: year (high, low), month, day, hour, minute, second
constexpr int kSetParameter = 310;   // a JSON request with signal_id and SetValue
constexpr int kRemoteControl = 320;  // a signal id (mode 1) or a JSON request (mode 2)
constexpr int kSetTimeResult = 301;
constexpr int kSetParameterResult = 311;
constexpr int kRemoteControlResult = 321;
/** Written for any other code. */
constexpr int kUnknownRequest = 2;

// Set-point requests: sent as parameter 0x86 with command 0x49.
constexpr const char* kSetPointSignal = "6016A2101001";
constexpr const char* kSetPointSignalMode2 = "150800310010";
/** An analog alarm rule, kept by the host. */
constexpr const char* kAlarmRuleSignal = "601630A01001";
constexpr unsigned char kSetPointParameter = 0x86;
/** The range of a set-point: the parameter is a signed 16-bit value. */
constexpr int kSetPointMin = -32768;
constexpr int kSetPointMax = 32767;

// Remote control: switching the unit on and off with command 0x45.
constexpr const char* kSwitchOnSignal = "601500201001";   // mode 1
constexpr const char* kSwitchOffSignal = "601500200001";  // mode 1
constexpr const char* kSwitchOnSignalMode2 = "140800280010";
constexpr const char* kSwitchOffSignalMode2 = "140800300010";
constexpr unsigned char kSwitchOn = 0x10;
constexpr unsigned char kSwitchOff = 0x1F;

}  // namespace control
