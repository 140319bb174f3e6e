// SPDX-License-Identifier: MIT
// A completed round: RoundDone with its value evaluation, and LoadFromCache,
// which completes one from a cached record. Included by the one
// instantiation of the device template, round/veldrano_device.cpp.
#pragma once

#include <cstring>
#include <iostream>
#include <mutex>

#include "device/orvane_data_device.h"
#include "round/clock.h"

template <class Record, class Protocol, int DataType>
void OrvaneDataDevice<Record, Protocol, DataType>::RoundDone()
{
    this->data_ready = true;
    this->last_update = veldrano::local_now();
    const ttime stamp = get_ttime(this->last_update);
    std::memcpy(record.stamp, stamp.data(), sizeof record.stamp);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // The host's own hand-over, not an override.
    this->SMDVDevice::SendSP(DataType, bytes, sizeof record, false);
    this->Reset();
    this->point_seq = 1;
    this->alarm_dirty = false;
    RunCheckThreshold();
    evaluate_values();
    std::cout << "rvSize is " << this->rule_values.size() << std::endl;
    const bool batch = this->DoBatchCheckThreshold(this->rule_values);
    this->alarm_dirty = this->alarm_dirty || batch;
    this->SaveDeviceHistory(bytes, sizeof record);
    this->rule_values.clear();
}

template <class Record, class Protocol, int DataType>
void OrvaneDataDevice<Record, Protocol, DataType>::evaluate_values()
{
    if (b_mode_ == 1) {
        GenJsonData();
        const std::lock_guard<std::mutex> lock(values_mutex);
        if (!json_values.isObject()) return;
        for (const auto& [key, signal] : ai_signals) {
            const std::string& signal_id = signal.first;
            // Rules are kept under the id with 6 at index 3 and 1 at index 8;
            // a shorter id has no such form.
            if (signal_id.size() < 9) continue;
            const Json::Value* value = json_values.find(key.data(), key.data() + key.size());
            if (value == nullptr || value->isNull()) continue;
            std::string rule_id = signal_id;
            rule_id[3] = '6';
            rule_id[8] = '1';
            this->CheckThreshold(rule_id, signal.second, value->asFloat(), 1);
            CheckAOReport(rule_id, signal_id, value->asFloat());
        }
    } else if (b_mode_ == 5) {
        GenJsonData();
        const std::lock_guard<std::mutex> lock(values_mutex);
        CheckSignalThresholdMap(up_thresholds, true);
        CheckSignalThresholdMap(up2_thresholds, true);
        CheckSignalThresholdMap(low_thresholds, false);
        CheckSignalThresholdMap(low2_thresholds, false);
    }
}

template <class Record, class Protocol, int DataType>
int OrvaneDataDevice<Record, Protocol, DataType>::LoadFromCache(const unsigned char* data, int len)
{
    if (data == nullptr || len != static_cast<int>(sizeof(Record))) return 0;
    std::memcpy(&record, data, sizeof record);
    this->data_ready = true;
    RoundDone();
    return 1;
}
