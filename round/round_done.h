// SPDX-License-Identifier: MIT
// A completed round: RoundDone with its value evaluation, and LoadFromCache,
// which completes one from a cached record. Included by the one
// instantiation of the device template, round/veldrano_device.cpp.
#pragma once

#include <cstring>
#include <iostream>
#include <mutex>

#include "device/orvane_data_device.h"
#include "device/shared_members.h"
#include "round/clock.h"

template <class Record, class Protocol, int DataType>
void OrvaneDataDevice<Record, Protocol, DataType>::RoundDone()
{
    const RoundLock::Round round(round_lock);
    if (!round.started()) return;
    // Get_Value reads these two on any thread: one that finds the device
    // ready finds the time of its round.
    const boost::posix_time::ptime now = veldrano::local_now();
    shared::store(this->last_update, now);
    shared::store(this->data_ready, true);
    const ttime stamp = get_ttime(now);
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
    const RoundLock::Call call(round_lock);
    if (call.refused()) return 0;
    std::memcpy(&record, data, sizeof record);
    // RoundDone makes the device ready, after its time.
    RoundDone();
    return 1;
}
