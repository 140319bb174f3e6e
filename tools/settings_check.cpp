// SPDX-License-Identifier: MIT
#include "tools/settings_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>

#include "config/json_read.h"
#include "config/settings_file.h"
#include "config/tables.h"
#include "device/listener.h"
#include "host/standin/serial_port.h"
#include "tools/errors.h"
#include "tools/known_keys.h"
#include "tools/session.h"
#include "tools/site.h"

namespace tool {

namespace {

// Judges device settings without starting a run. validate_settings and check_setting_types throw
// BadInput at the first thing they refuse, while check_settings collects warnings about values
// that are accepted but read in a way a person may not expect. run_check and run_site_check load
// the settings, enter each unit's folder and call report_unit, which prints what check_settings
// found and, in mode 1, reads the INI file. INI names are relative, so the unit's InFolder must
// live as long as report_unit runs. Warnings gather in one list that finish_check prints, even
// when BadInput cuts the report short.
std::string text_of(const Json::Value& v)
{
    // The quotes let a message tell the text "2" from the number 2. Arrays and objects must not
    // get here, because asString throws on them.
    if (v.isString()) return "\"" + v.asString() + "\"";
    return v.asString();
}

std::string trimmed(const std::string& s)
{
    // The carriage return is in the set for files with CRLF line ends, as getline removes only the
    // newline.
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    // For " [AI]\r" the first kept index is 1 and the last is 4, so 4 characters remain: "[AI]".
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A section with no key the INI reader drops: it is then missing.
bool has_empty_section(const std::string& text, const std::string& name)
{
    std::istringstream in(text);
    std::string line;
    // inside says that the latest header was the wanted one, empty that no key line has followed
    // the latest header.
    bool inside = false;
    bool empty = false;
    while (std::getline(in, line)) {
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            // A header closes the section before it. With "[AI]", "; note", "[ALARM]" the comment
            // is skipped and [ALARM] finds both flags set, so AI counts as empty.
            if (inside && empty) return true;
            inside = t == "[" + name + "]";
            empty = true;
            continue;
        }
        if (inside) empty = false;
    }
    // The wanted section may be the last, with no header after it to close it. If it never
    // appears, inside stays false and so does the result.
    return inside && empty;
}

}  // namespace

void check_setting_types(const Json::Value& settings, const std::string& file,
                         const std::string& where)
{
    const std::string in = file.empty() ? "the settings" : file;
    Json::StreamWriterBuilder b;
    // No indentation puts the value on one line, fit for a message.
    b["indentation"] = "";
    auto fail = [&](const std::string& key, const Json::Value& v, const std::string& what) {
        std::string shown = Json::writeString(b, v);
        // An array or object can be long, so only its first 40 bytes are shown.
        if (shown.size() > 40) shown = shown.substr(0, 40) + "…";
        throw BadInput(in + ": " + (where.empty() ? key : where + "." + key) + ": " + shown + ": " +
                       what);
    };
    // The mode that holds when b_mode is absent, the same default as SettingsCheck::mode.
    int mode = 1;
    if (const Json::Value* app = settings::member(settings, "appSetting");
        app != nullptr && app->isObject()) {
        // Both keys are checked before to_int reads b_mode below, so that it never gets an array
        // or object.
        for (const char* key : {"has_df", "b_mode"}) {
            const Json::Value* v = settings::member(*app, key);
            if (v != nullptr && (v->isArray() || v->isObject()))
                fail(std::string("appSetting.") + key, *v, "not a number the device can read");
        }
        if (const Json::Value* m = settings::member(*app, "b_mode")) mode = settings::to_int(*m);
    }
    // Thresholds are examined in these two modes only: a thresholdSetting that is an array passes
    // here in mode 1 and is refused in mode 3.
    if (mode != 3 && mode != 5) return;
    const Json::Value* table = settings::member(settings, "thresholdSetting");
    if (table == nullptr) return;
    if (!table->isObject())
        fail("thresholdSetting", *table,
             "not an object of entries, so the device reads no limits (mode " +
                 std::to_string(mode) + ")");
    for (const std::string& name : table->getMemberNames()) {
        const Json::Value& entry = (*table)[name];
        if (!entry.isObject()) continue;  // skipped by the device, as documented
        for (const std::string& key : entry.getMemberNames()) {
            const Json::Value& v = entry[key];
            if (v.isArray() || v.isObject())
                fail("thresholdSetting." + name + "." + key, v,
                     "not a number or text the device can read");
        }
    }
}

void validate_settings(const Json::Value& settings, const std::string& file,
                       const std::string& where)
{
    const std::string in = file.empty() ? "the settings" : file;
    // Puts the settings' place in a site file before the key: where "a" and k "protocol.ver" give
    // "a.protocol.ver", an empty where leaves k alone.
    const auto key = [&](const std::string& k) { return where.empty() ? k : where + "." + k; };
    // What the device reads (appSetting, thresholdSetting and, in the
    // host's protocol layer, protocol.ver, adr and drop_echo) and what the
    // tool reads (protocol.baud_rate).
    refuse_unknown_keys(settings, {"appSetting", "protocol", "thresholdSetting"}, in, where);
    if (const Json::Value* app = settings::member(settings, "appSetting"))
        refuse_unknown_keys(*app, {"has_df", "b_mode"}, in, key("appSetting"));
    if (const Json::Value* protocol = settings::member(settings, "protocol")) {
        if (!protocol->isObject())
            throw BadInput(in + ": " + key("protocol") +
                           ": not an object (of ver, adr, baud_rate, drop_echo)");
        refuse_unknown_keys(*protocol, {"ver", "adr", "baud_rate", "drop_echo"}, in,
                            key("protocol"));
        for (const char* k : {"ver", "adr"})
            if (const Json::Value* v = settings::member(*protocol, k))
                byte_number(*v, in + ": " + key(std::string("protocol.") + k));
        if (const Json::Value* baud = settings::member(*protocol, "baud_rate")) {
            try {
                // The speed is dropped here, since baud_of parses it again for use. The exception
                // text names the key but not the file, so the file is added below.
                parse_baud(*baud, key("protocol.baud_rate"));
            } catch (const std::invalid_argument& e) {
                throw BadInput(in + ": " + e.what());
            }
        }
        // Only JSON true and false pass; 0, 1 and the text "true" are refused.
        if (const Json::Value* echo = settings::member(*protocol, "drop_echo");
            echo != nullptr && !echo->isBool())
            throw BadInput(in + ": " + key("protocol.drop_echo") + ": not true or false");
    }
    // A table that is no object is left to check_setting_types, which refuses it in modes 3 and 5
    // only. The keys of entries, by contrast, are checked here in every mode.
    if (const Json::Value* table = settings::member(settings, "thresholdSetting");
        table != nullptr && table->isObject()) {
        for (const std::string& name : table->getMemberNames())
            refuse_unknown_keys((*table)[name],
                                {"NMAlarmID", "ID", "SignalNumber", "SignalName", "UpValue",
                                 "UpReconverValue", "UpAlarmLevel", "Up2Value", "Up2ReconverValue",
                                 "Up2AlarmLevel", "LowValue", "LowReconverValue", "LowAlarmLevel",
                                 "Low2Value", "Low2ReconverValue", "Low2AlarmLevel"},
                                in, key("thresholdSetting." + name));
    }
    // Runs last, so an unknown key is reported ahead of a value of the wrong type.
    check_setting_types(settings, file, where);
}

SettingsCheck check_settings(const Json::Value& settings, const std::string& file,
                             std::int32_t data_id)
{
    SettingsCheck c;
    const std::string in = file.empty() ? "the settings" : file;
    auto warn = [&](const std::string& key, const std::string& what) {
        c.warnings.push_back(in + ": " + key + ": " + what);
    };
    const Json::Value* app = settings::member(settings, "appSetting");
    // mode and has_df then keep their defaults, 1 and false, so the INI search below still takes
    // place.
    if (app != nullptr && !app->isObject())
        warn("appSetting", "not an object: the device reads no has_df or b_mode from it");
    if (app != nullptr && app->isObject()) {
        for (const std::string& key : app->getMemberNames())
            if (key != "has_df" && key != "b_mode")
                warn("appSetting." + key, "an unknown key, the device does not read it");
        // Arrays and objects are passed over because text_of cannot show them; check_setting_types
        // is what refuses them.
        if (const Json::Value* df = settings::member(*app, "has_df");
            df != nullptr && !df->isArray() && !df->isObject()) {
            // Every number but 0 counts as on: 2 gives true and the warning "2 is read as 1: write
            // 0 or 1".
            c.has_df = settings::to_int(*df) != 0;
            const std::string read = c.has_df ? "1" : "0";
            // Tested before the text comparison, where true would also differ from "0" and "1" and
            // get the less exact message.
            if (df->isBool())
                warn("appSetting.has_df", text_of(*df) + " is read as " + read +
                                              " (the device reads a number): write 0 or 1");
            else if (df->asString() != "0" && df->asString() != "1")
                warn("appSetting.has_df", text_of(*df) + " is read as " + read + ": write 0 or 1");
        }
        if (const Json::Value* mode = settings::member(*app, "b_mode");
            mode != nullptr && !mode->isArray() && !mode->isObject()) {
            c.mode = settings::to_int(*mode);
            // The number 4 is kept as mode 4 and warned about, with no fallback to mode 1. A mode
            // given as the text "3" raises no warning, since only the value read is compared.
            const bool known = c.mode == 1 || c.mode == 2 || c.mode == 3 || c.mode == 5;
            if (mode->isBool())
                warn("appSetting.b_mode", text_of(*mode) + " is read as mode " +
                                              std::to_string(c.mode) +
                                              " (the device reads a number): write 1, 2, 3 or 5");
            else if (!known)
                warn("appSetting.b_mode", text_of(*mode) + " is read as mode " +
                                              std::to_string(c.mode) +
                                              ", which the device does not know (1, 2, 3, 5)");
        }
    }
    // Only mode 1 uses an INI file, so in the others ini and searched stay empty.
    if (c.mode != 1) return c;
    // Filled even if a file is found, though report_unit prints the names only when there is none.
    c.searched = settings::settings_file_names(static_cast<std::uint32_t>(data_id),
                                               Orvane_Kel_VELDRANO::kDeviceType);
    c.ini = settings::first_settings_file(static_cast<std::uint32_t>(data_id),
                                          Orvane_Kel_VELDRANO::kDeviceType);
    if (c.ini.empty()) return c;
    // Relies on the search names starting with "./", which substr(2) cuts off: "./ini/a.ini" in
    // /srv shows as "/srv/ini/a.ini". A name without that start would lose two real characters.
    const std::string shown = absolute_path(c.ini.substr(2));
    // The length is tested first because size() - 5 is unsigned and would wrap for a shorter name.
    if (c.ini.size() >= 5 && c.ini.compare(c.ini.size() - 5, 5, ".yaml") == 0) {
        c.warnings.push_back(shown + ": a .yaml file is chosen and not read: no signal table");
        return c;
    }
    // Reads the raw text for the two checks below. If the file cannot be opened the text stays
    // empty and neither check warns.
    std::ifstream f(c.ini, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    const std::string t = text.str();
    // The mark also hides a header on the first line from has_empty_section, since that line then
    // does not start with "[".
    if (t.compare(0, 3, "\xEF\xBB\xBF") == 0)
        c.warnings.push_back(shown +
                             ": starts with a byte-order mark, which the INI reader takes as part "
                             "of the first line: save it without");
    if (has_empty_section(t, "AI"))
        c.warnings.push_back(shown +
                             ": the [AI] section is empty, and the INI reader drops an empty "
                             "section: the device finds no [AI]");
    return c;
}

namespace {

// One unit's mode, INI file and what the device finds in it, its warnings
// added to warnings once each. The INI file is read by the device's own
// reader, so what the device refuses is BadInput in a run's words.
void report_unit(const Json::Value& settings, const std::string& file, std::int32_t data_id,
                 std::ostream& out, std::vector<std::string>& warnings)
{
    const SettingsCheck c = check_settings(settings, file, data_id);
    // Copied before the INI file is read below, because that read can throw and the caller still
    // prints what has been gathered. Equal texts are kept once, as when two units share a file.
    for (const std::string& w : c.warnings)
        if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
    out << "settings: " << (file.empty() ? "none" : file) << "\n";
    out << "mode " << c.mode << ", has_df " << (c.has_df ? 1 : 0) << "\n";
    if (c.mode != 1) return;
    out << "INI file";
    if (c.ini.empty()) {
        out << ": none found (searched";
        for (const std::string& s : c.searched) out << " " << s;
        out << "): the device keeps no signal names\n";
        return;
    }
    out << ": " << absolute_path(c.ini.substr(2)) << "\n";
    // For a .yaml name check_settings has already left its warning, so there is nothing to read.
    if (c.ini.compare(c.ini.size() - 4, 4, ".ini") != 0) return;
    SignalTable ai;
    StringTable alarms;
    // The file is already known, so an error without a name gets c.ini and no second search is
    // made.
    read_as_device([&] { settings::read_ini_signals(c.ini, ai, alarms); }, file,
                   [&] { return c.ini; });
    out << "  [AI]: " << ai.size() << " signals\n";
    out << "  [ALARM]: " << alarms.size() << " alarm texts\n";
}

// Ends both checks, on the normal path and from their catch blocks. There the status is dropped,
// as the exception goes on to the caller.
int finish_check(const std::vector<std::string>& warnings, std::ostream& out)
{
    for (const std::string& w : warnings) out << "warning: " << w << "\n";
    if (warnings.empty()) out << "nothing to warn about\n";
    return warnings.empty() ? kExitOk : kExitFailure;
}

}  // namespace

int run_check(const std::string& settings_file, const std::string& workdir, std::int32_t data_id,
              std::ostream& out)
{
    // Loaded before the folder changes, so a relative settings_file is taken from the starting
    // folder. It is also outside the try, so refused settings throw without any warning lines.
    const Json::Value settings = load_settings(settings_file);
    std::vector<std::string> warnings;
    try {
        // Leaves scope before either finish_check call, so the starting folder is back by then.
        const InFolder in(workdir);
        report_unit(settings, settings_file, data_id, out, warnings);
    } catch (const BadInput&) {
        finish_check(warnings, out);
        throw;
    }
    return finish_check(warnings, out);
}

int run_site_check(const std::string& site_file, const std::string& discover_settings,
                   std::ostream& out)
{
    const SiteSpec site = SiteSpec::load(site_file);
    // Loaded only so that bad settings are refused now; the result is not kept.
    if (!discover_settings.empty()) load_settings(discover_settings);
    out << "site: " << site_file << (site.name.empty() ? "" : " (" + site.name + ")") << "\n";
    // One list for the whole site, so a warning shared by several units is printed once.
    std::vector<std::string> warnings;
    try {
        for (const LineSpec& line : site.lines) {
            out << "line " << line.name << ": " << line.port << ", "
                << (line.role == LineRole::kPoll ? "poll" : "listen") << ", " << line.baud
                << " baud\n";
            for (const UnitSpec& unit : line.units) {
                // int() makes the address print as a number, where a byte type would print as a
                // character.
                out << "unit at address " << int(unit.adr) << ", data id " << unit.data_id << "\n";
                // Made anew for each unit: the starting folder is restored before the next one, so
                // relative workdirs do not build on each other.
                const InFolder in(unit.workdir);
                report_unit(unit.settings, unit.settings_file, unit.data_id, out, warnings);
            }
            // Such units are not known before a run, so only the settings they would get are
            // named.
            if (line.discover)
                out << "units it finds: settings "
                    << (discover_settings.empty() ? "none" : discover_settings)
                    << ", data id = address unless in use\n";
        }
    } catch (const BadInput&) {
        finish_check(warnings, out);
        throw;
    }
    return finish_check(warnings, out);
}

}  // namespace tool
