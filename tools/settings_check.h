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
 *  modes. where: the key of the settings in file, empty for a settings
 *  file of their own. */
void check_setting_types(const Json::Value& settings, const std::string& file,
                         const std::string& where = {});

/** Everything a run refuses in device settings, as BadInput naming the file
 *  and key: a key that neither the device nor the tool reads (with the
 *  known key likely meant), a protocol that is no object, a protocol.ver or
 *  protocol.adr that is no byte number, a protocol.baud_rate that is no
 *  line speed, a protocol.drop_echo that is not true or false, and what
 *  check_setting_types refuses. Every settings file and site's settings
 *  pass here as they are read, for check as for a run. */
void validate_settings(const Json::Value& settings, const std::string& file,
                       const std::string& where = {});

/** check --settings FILE: the warnings, the INI file and what it holds, on
 *  out; 0 when there is nothing to warn about, 1 otherwise. BadInput for
 *  what a run refuses, after the warnings are written. */
int run_check(const std::string& settings_file, const std::string& workdir, std::int32_t data_id,
              std::ostream& out);

/** check --site FILE: the site read as a run reads it, then each unit's
 *  settings and INI file as run_check shows them, in the unit's folder
 *  with its data id; discover_settings: the settings of units a line
 *  finds (--settings), empty for none. The same exit statuses. */
int run_site_check(const std::string& site_file, const std::string& discover_settings,
                   std::ostream& out);

}  // namespace tool
