// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace settings {

/** The names mode 1 looks for, in order: general folder before the
 *  sub-folder, data id before device type, .yaml before .ini of the same
 *  name. */
std::vector<std::string> settings_file_names(std::uint32_t data_id, const std::string& device_type);

/** The settings file of mode 1: the first of settings_file_names that
 *  exists (./ini/<data id>.yaml, ./ini/<data id>.ini, ./ini/<device
 *  type>.yaml, ./ini/<device type>.ini and the same four under
 *  ./ini/orvane/), or an empty name. Writes nothing. */
std::string first_settings_file(std::uint32_t data_id, const std::string& device_type);

/** first_settings_file as the device searches it, with its console lines:
 *  "parse ini/yaml filename:" with the name, and before it "b ini not
 *  found" when there is none. */
std::string find_settings_file(std::uint32_t data_id, const std::string& device_type);

}  // namespace settings
