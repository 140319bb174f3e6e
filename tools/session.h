// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/api/serial_device.h"
#include "host/standin/frame.h"
#include "tools/log.h"
#include "tools/outputs/mqtt_options.h"

class HistoryStore;
class HistoryPruneThread;

namespace tool {

/** Options every device subcommand takes. */
struct CommonOptions {
    std::string plugin;    // empty: default_plugin_path()
    std::string settings;  // empty: {}
    std::int32_t data_id = 1;
    std::string workdir;  // empty: the current folder
    std::string adr;      // empty: the settings' own; "any" or a byte number
    std::string db;       // empty: veldrano-history.db in the working folder
    bool no_db = false;
    std::string points = "changes";
    long long rounds = -1;   // -1: no limit
    MqttOptions mqtt;        // url empty: none
    int baud = 0;            // 0: not given
    std::string format;      // json, text; empty: text on a terminal, else json
    std::string plugin_log;  // empty: the plug-in's console lines on standard error
    int keep_days = 0;       // 0: rows kept whatever their age
    int keep_mb = 0;         // 0: the history kept whatever its size
    std::string http;        // --http [ADDR:]PORT; empty: no web server
    // A line whose port fails is reopened while the others go on (the
    // lines of a site file); else the failure ends the run.
    bool reopen = false;
    int down_deadline_s = 0;     // every line down this long ends the run; 0: never
    int reopen_first_ms = 1000;  // the first wait before reopening, doubled up to 60 times it
};

/** A file name as seen from the folder the tool was started in. */
std::string absolute_path(const std::string& path);

/** The device's JSON settings from path ({} for an empty path). Throws
 *  BadInput naming the file, and the line and column of a syntax error,
 *  and for anything validate_settings refuses. */
Json::Value load_settings(const std::string& path);

/** Sets settings.protocol.adr from --adr ("any" or a byte number). */
void apply_adr(Json::Value& settings, const std::string& adr);

/** Changes to the working folder (BadInput when it is not one). */
void enter_workdir(const std::string& dir);

/** The working folder dir (none when empty) for the time of one unit's
 *  set-up or report, where its InitSetting searches ./ini/; the folder
 *  before is taken back at the end. */
class InFolder {
public:
    explicit InFolder(const std::string& dir);
    ~InFolder();
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::string back_;
    bool moved_ = false;
};

/** Runs the device's InitSetting; any exception out of it (the JSON
 *  library, the INI reader, a missing section) becomes one BadInput naming
 *  the file (settings_file, or the INI file) and line where known. */
void init_device(SMDSPDevice& dev, const Json::Value& settings, const std::string& settings_file);

/** Runs read, a reading of the settings and INI file as the device does
 *  it, and turns what it throws into the one BadInput init_device gives:
 *  an INI error names the INI file (ini_file() when the error names none)
 *  and line, anything else settings_file. */
void read_as_device(const std::function<void()>& read, const std::string& settings_file,
                    const std::function<std::string()>& ini_file);

/** The history store of the options, or null with --no-db; BadInput when
 *  it cannot be opened. */
std::unique_ptr<HistoryStore> open_history(const CommonOptions& opt);

/** The pruning thread of --keep-days and --keep-mb for the history opened,
 *  or null when neither is given (or there is no history). */
std::unique_ptr<HistoryPruneThread> start_retention(const CommonOptions& opt,
                                                    HistoryStore* history);

struct HistoryCounts;
/** The history's rows and size as they stand, and what the pruning removed
 *  (after a last pass of it). */
HistoryCounts history_counts(HistoryStore& history, HistoryPruneThread* retention);

/** The line's speed: given (--baud) unless 0, else
 *  settings.protocol.baud_rate, else fallback. A protocol.baud_rate that is
 *  present and not a baud rate is BadInput naming the key, --baud or not. */
int baud_of(const Json::Value& settings, int given, int fallback);

/** "veldrano-host: " line on standard error in one write, so that the
 *  plug-in's console lines drained there do not land inside it; at level
 *  for the journal (log_line). */
void tell(const std::string& line, LogLevel level = LogLevel::kInfo);

/** Whether progress lines may go to standard error (a terminal). */
bool show_progress();

}  // namespace tool
