// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/api/host_api.h"

namespace tool {

/** What the device will make of its settings, where that is likely not
 *  what a person meant. */
struct SettingsCheck {
    std::vector<std::string> warnings;  // one sentence each, naming the key or file
    int mode = 1;                       // b_mode as the device reads it
    bool has_df = false;                // has_df as the device reads it
    std::string ini;                    // the INI file it will read, "" for none
    std::vector<std::string> searched;  // the names it looks for, in order
};

/** Checks settings (from file, for messages) as the device reads them, and
 *  in mode 1 the INI file it finds from the current folder for data_id. */
SettingsCheck check_settings(const Json::Value& settings, const std::string& file,
                             std::int32_t data_id);

/** Throws BadInput naming the file and key where a value's JSON type
 *  makes the device throw or read nothing: an array or object as
 *  appSetting.has_df or b_mode, or as a member of a thresholdSetting entry
 *  (modes 3 and 5), and a thresholdSetting that is no object in those
 *  modes. */
void check_setting_types(const Json::Value& settings, const std::string& file);

/** check --settings FILE: the warnings, the INI file and what it holds, on
 *  out; 0 when there is nothing to warn about, 1 otherwise. */
int run_check(const std::string& settings_file, const std::string& workdir, std::int32_t data_id,
              std::ostream& out);

}  // namespace tool
