// SPDX-License-Identifier: MIT
// The device template's construction and InitSetting: each InitSetting
// level does its own work, then hands the same settings to its base; the
// host's protocol layer is configured last. Included by the one
// instantiation, round/veldrano_device.cpp.
#pragma once

#include <cstring>
#include <iostream>

#include "config/json_read.h"
#include "config/settings_file.h"
#include "config/tables.h"
#include "device/orvane_data_device.h"

template <class Record, class Protocol, int DataType>
OrvaneDataDevice<Record, Protocol, DataType>::OrvaneDataDevice() : b_mode_(1)
{
    std::memset(&record, 0, sizeof record);
}

template <class Record, class Protocol, int DataType>
OrvaneDataDevice<Record, Protocol, DataType>::~OrvaneDataDevice() = default;

template <class Record, class Protocol, int DataType>
int OrvaneDataDevice<Record, Protocol, DataType>::InitSetting(const Json::Value& settings)
{
    const std::int32_t id = this->data_id;
    std::memcpy(&record.data_id, &id, sizeof id);
    const auto unsigned_id = static_cast<std::uint32_t>(id);
    int mode = 0;
    if (settings::app_int(settings, "b_mode", mode)) {
        b_mode_ = mode;
        std::cout << "InitSetting " << unsigned_id << " b_mode_:" << b_mode_ << std::endl;
    }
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
        default: break;
    }
    return Protocol::InitSetting(settings);
}
