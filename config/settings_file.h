// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace settings {

/** The settings file of mode 1: the first of ./ini/<data id>.yaml,
 *  ./ini/<data id>.ini, ./ini/<device type>.yaml, ./ini/<device type>.ini
 *  and the same four under ./ini/orvane/ that exists, or an empty name.
 *  Writes nothing. */
std::string first_settings_file(std::uint32_t data_id, const std::string& device_type);

/** first_settings_file as the device searches it, with its console lines:
 *  "parse ini/yaml filename:" with the name, and before it "b ini not
 *  found" when there is none. */
std::string find_settings_file(std::uint32_t data_id, const std::string& device_type);

}  // namespace settings
