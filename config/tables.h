// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "device/orvane_data_device.h"

namespace settings {

/** The settings file of mode 1: the first of the eight candidates under
 *  ./ini/ and ./ini/orvane/ that exists, or an empty name. Writes the
 *  "b ini not found" and "parse ini/yaml filename:" lines. */
std::string find_settings_file(std::uint32_t data_id, const std::string& device_type);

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
                      const std::map<std::string, std::int32_t>& level_by_signal,
                      const std::map<std::string, float>& value_by_signal, StringTable& names,
                      StringTable& refs);

/** Mode 5: the four threshold tables, emptied and refilled. */
void read_thresholds(const Json::Value& settings, ThresholdTable& up, ThresholdTable& up2,
                     ThresholdTable& low, ThresholdTable& low2);

}  // namespace settings
