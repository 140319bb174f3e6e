// SPDX-License-Identifier: MIT
// The threshold tables of mode 5: CheckSignalThresholdMap, included by the
// one instantiation of the device template, round/veldrano_device.cpp.
#pragma once

#include <string>

#include "alarms/float_text.h"
#include "device/orvane_data_device.h"

template <class Record, class Protocol, int DataType>
void OrvaneDataDevice<Record, Protocol, DataType>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                           bool upper)
{
    for (auto& [key, entry] : table) {
        if (!json_values.isObject()) return;
        const Json::Value* value = json_values.find(key.data(), key.data() + key.size());
        if (value == nullptr || !value->isNumeric()) continue;
        const float v = value->asFloat();
        // Only one limit is looked at per step; NaN compares false and
        // leaves the state as it was.
        if (!entry.active)
            entry.active = upper ? v >= entry.limit : v <= entry.limit;
        else
            entry.active = !(upper ? v <= entry.recover_limit : v >= entry.recover_limit);
        const std::string text = alarms::float_text(v);
        std::string detail;
        if (entry.active)
            detail = "当前值" + text + (upper ? "高于阈值:" : "低于阈值:") +
                     alarms::float_text(entry.limit);
        this->CheckThresholdBool(entry.level, key, entry.alarm_id, text, detail, entry.active, 1);
    }
}
