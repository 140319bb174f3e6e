// SPDX-License-Identifier: MIT
// InitSetting at its three levels: each does its own work, then hands the
// same settings to its base; the host's protocol layer is configured last.
#include <cstring>
#include <iostream>

#include "config/json_read.h"
#include "config/tables.h"
#include "device/listener.h"

namespace {

/** appSetting.<key> as an integer, when there is one to read. */
bool read_app_int(const Json::Value& settings, const char* key, int& out)
{
    // A missing or null step on the way leaves out untouched, so the caller's earlier value
    // stands.
    const Json::Value* app = settings::member(settings, "appSetting");
    if (app == nullptr) return false;
    const Json::Value* v = settings::member(*app, key);
    if (v == nullptr) return false;
    out = settings::to_int(*v);
    return true;
}

void read_has_df(const Json::Value& settings, bool& has_df)
{
    int v = 0;
    // Text that does not start with a number reads as 0 and so clears the flag; without the key
    // has_df keeps its value.
    if (read_app_int(settings, "has_df", v)) has_df = v != 0;
}

}  // namespace

template <class Record, class Protocol, int DataType>
int OrvaneDataDevice<Record, Protocol, DataType>::InitSetting(const Json::Value& settings)
{
    // The protocol base depends on a template parameter, so its members are only found through
    // this->. The id goes into the record as bytes, which asks no alignment of the field.
    const std::int32_t id = this->data_id;
    std::memcpy(&record.data_id, &id, sizeof id);
    const auto unsigned_id = static_cast<std::uint32_t>(id);
    int mode = 0;
    // Without the key b_mode_ keeps its value, which is 1 after construction.
    if (read_app_int(settings, "b_mode", mode)) {
        b_mode_ = mode;
        std::cout << "InitSetting " << unsigned_id << " b_mode_:" << b_mode_ << std::endl;
    }
    // The mode picks the one source the tables are filled from. Each way out of the switch, a
    // missing file included, still reaches the protocol's InitSetting below; an exception from a
    // reader does not.
    switch (b_mode_) {
    case 1: {
        const std::string path = settings::find_settings_file(unsigned_id, this->device_type);
        if (path.empty()) break;
        // A .yaml file is found but not read.
        if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".ini") == 0)
            settings::read_ini_signals(path, ai_signals, alarm_signals);
        settings::dump_ai_signals(unsigned_id, ai_signals);
        break;
    }
    case 3:
        settings::read_signal_refs(settings, unsigned_id, this->level_by_signal,
                                   this->value_by_signal, signal_names, signal_refs);
        break;
    case 5:
        settings::read_thresholds(settings, up_thresholds, up2_thresholds, low_thresholds,
                                  low2_thresholds);
        break;
    default:
        break;
    }
    return Protocol::InitSetting(settings);
}

// The member's body stands in this source file, so the instantiation here gives other files
// something to link to.
template int OrvaneDataDevice<VELDRANO_t, PMBusProtocol, 5145>::InitSetting(const Json::Value&);

int VELDRANO::InitSetting(const Json::Value& settings)
{
    const std::int32_t id = data_id;
    std::memcpy(&record.data_id, &id, sizeof id);
    read_has_df(settings, has_df);
    return VeldranoDevice::InitSetting(settings);
}

int Orvane_Kel_VELDRANO::InitSetting(const Json::Value& settings)
{
    // The listener declares its own has_df, which hides the one VELDRANO fills, so both levels
    // read the key.
    read_has_df(settings, has_df);
    return VELDRANO::InitSetting(settings);
}
