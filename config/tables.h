// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "host/api/host_api.h"

/** One limit of one signal in a threshold table. */
struct ThresholdEntry {
    std::string alarm_id;     // the entry's ID followed by the table's suffix 001..004
    float limit = 0;          // raises the alarm
    float recover_limit = 0;  // clears the raised alarm
    bool active = false;      // the alarm of this limit stands
    std::int32_t level = 0;
};

using ThresholdTable = std::map<std::string, ThresholdEntry>;
using StringTable = std::map<std::string, std::string>;
/** Value key -> (signal id, signal name). */
using SignalTable = std::map<std::string, std::pair<std::string, std::string>>;

namespace settings {

/** Reads an INI settings file: [AI] into ai (split at the first comma),
 *  [ALARM] into alarms (cut at the first comma). Boost.PropertyTree's
 *  errors pass: a file that cannot be read, a syntax error, a repeated
 *  section or key, a missing [AI] or [ALARM]. */
void read_ini_signals(const std::string& path, SignalTable& ai, StringTable& alarms);

/** The "AI " line and one "first:" line per signal. */
void dump_ai_signals(std::uint32_t data_id, const SignalTable& ai);

/** Mode 3: signal names and references from thresholdSetting, with their
 *  console lines. The host maps are only read. A thresholdSetting that is no
 *  object has no members, but jsoncpp refuses a non-empty array. */
void read_signal_refs(const Json::Value& settings, std::uint32_t data_id,
                      std::map<std::string, std::int32_t>& level_by_signal,
                      std::map<std::string, float>& value_by_signal, StringTable& names,
                      StringTable& refs);

/** Mode 5: the four threshold tables, emptied and refilled. */
void read_thresholds(const Json::Value& settings, ThresholdTable& up, ThresholdTable& up2,
                     ThresholdTable& low, ThresholdTable& low2);

}  // namespace settings
