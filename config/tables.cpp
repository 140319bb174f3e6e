// SPDX-License-Identifier: MIT
#include "config/tables.h"

#include <iostream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "config/json_read.h"

namespace settings {

// Turns settings into lookup tables: an INI file into signals and alarm texts, and the JSON
// thresholdSetting into either names and references or four threshold tables. The INI and
// reference readers add to the tables they are given and overwrite equal keys, while the threshold
// reader empties its tables first. Library exceptions pass through, so a table can be left partly
// filled.
void read_ini_signals(const std::string& path, SignalTable& ai, StringTable& alarms)
{
    boost::property_tree::ptree tree;
    // Parsing into a local tree means a file that fails to parse throws before either table
    // changes.
    boost::property_tree::ini_parser::read_ini(path, tree);
    for (const auto& [key, node] : tree.get_child("AI")) {
        const std::string& v = node.data();
        const auto comma = v.find(',');
        // Only the first comma splits: "7,a,b" gives id "7" and name "a,b". Without a comma the
        // whole text serves as both.
        if (comma == std::string::npos)
            ai[key] = {v, v};
        else
            ai[key] = {v.substr(0, comma), v.substr(comma + 1)};
    }
    // A missing [ALARM] throws here, when ai has already been filled.
    for (const auto& [key, node] : tree.get_child("ALARM")) {
        const std::string& v = node.data();
        // "Alarm 0,2" becomes "Alarm 0"; without a comma find gives npos and substr keeps the
        // whole text.
        alarms[key] = v.substr(0, v.find(','));
    }
}

void dump_ai_signals(std::uint32_t data_id, const SignalTable& ai)
{
    std::cout << "AI " << data_id << std::endl;
    // The map is walked in text order, so value_10 is printed before value_2.
    for (const auto& [key, signal] : ai)
        std::cout << "first:" << key << " second:" << signal.first << " name:" << signal.second
                  << std::endl;
}

void read_signal_refs(const Json::Value& settings, std::uint32_t data_id,
                      std::map<std::string, std::int32_t>& level_by_signal,
                      std::map<std::string, float>& value_by_signal, StringTable& names,
                      StringTable& refs)
{
    std::cout << "here 1" << std::endl;
    const Json::Value* table = member(settings, "thresholdSetting");
    if (table == nullptr) return;
    std::cout << "here 2" << std::endl;
    // A scalar or an empty array has no members. Each member is looked up by
    // its name, which jsoncpp refuses for the elements of an array.
    for (auto it = table->begin(); it != table->end(); ++it) {
        const std::string key = it.name();
        const Json::Value& entry = (*table)[key];
        std::cout << "here " << key << std::endl;
        if (!entry.isObject()) continue;
        if (const Json::Value* name = member(entry, "SignalName")) names[key] = name->asString();
        std::string refs_text;
        // The position tells the three parts apart, so a missing one still gets its semicolon:
        // "a", no ID and "3" give "a;;3;".
        for (const char* id_key : {"NMAlarmID", "ID", "SignalNumber"}) {
            if (const Json::Value* v = member(entry, id_key))
                refs_text += v->asString();
            else
                std::cout << data_id << ' ' << id_key << " is missing" << std::endl;
            refs_text += ';';
        }
        // The host's maps gain an entry of 0 for a key they lack.
        std::cout << "mobile:" << key << ':' << refs_text << " level:" << level_by_signal[key]
                  << " value:" << value_by_signal[key] << std::endl;
        refs[key] = refs_text;
    }
}

namespace {

/** Fills one limit of one thresholdSetting entry into one table. */
void LoadThresholdEntry(const Json::Value& entry, const std::string& signal_name,
                        const std::string& id, const char* limit_key, const char* recover_key,
                        const char* level_key, const char* suffix, ThresholdTable& table)
{
    const Json::Value* limit = member(entry, limit_key);
    const Json::Value* recover = member(entry, recover_key);
    const Json::Value* level = member(entry, level_key);
    // A limit is taken whole or not at all; one missing part leaves the table without this entry.
    if (limit == nullptr || recover == nullptr || level == nullptr) return;
    // Empty text counts as missing, since to_float would turn it into a real limit of 0.
    if (limit->asString().empty() || recover->asString().empty() || level->asString().empty())
        return;
    // A later entry with the same signal name replaces the earlier one. The alarm starts as not
    // active, and ID "7" in the first table gives alarm id "7001".
    table[signal_name] =
        ThresholdEntry{id + suffix, to_float(*limit), to_float(*recover), false, to_int(*level)};
}

bool has_text(const Json::Value* v)
{
    // The null test must come first, as it guards the call after it.
    return v != nullptr && !v->asString().empty();
}

}  // namespace

void read_thresholds(const Json::Value& settings, ThresholdTable& up, ThresholdTable& up2,
                     ThresholdTable& low, ThresholdTable& low2)
{
    // Cleared before the settings are looked at, so settings without a thresholdSetting leave no
    // old limits behind.
    up.clear();
    up2.clear();
    low.clear();
    low2.clear();
    const Json::Value* table = member(settings, "thresholdSetting");
    if (table == nullptr || !table->isObject()) return;
    for (const Json::Value& entry : *table) {
        if (!entry.isObject()) continue;
        const Json::Value* id = member(entry, "ID");
        const Json::Value* name = member(entry, "SignalName");
        if (!has_text(id) || !has_text(name)) continue;
        const std::string id_text = id->asString();
        const std::string name_text = name->asString();
        // The four limits are independent: an incomplete one does not stop the others. The
        // spelling Reconver is part of the JSON keys and has to match them.
        LoadThresholdEntry(entry, name_text, id_text, "UpValue", "UpReconverValue", "UpAlarmLevel",
                           "001", up);
        LoadThresholdEntry(entry, name_text, id_text, "Up2Value", "Up2ReconverValue",
                           "Up2AlarmLevel", "002", up2);
        LoadThresholdEntry(entry, name_text, id_text, "LowValue", "LowReconverValue",
                           "LowAlarmLevel", "003", low);
        LoadThresholdEntry(entry, name_text, id_text, "Low2Value", "Low2ReconverValue",
                           "Low2AlarmLevel", "004", low2);
    }
}

}  // namespace settings
