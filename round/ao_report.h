// SPDX-License-Identifier: MIT
// Analog change reporting: CheckAOReport, included by the one instantiation
// of the device template, round/veldrano_device.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "device/orvane_data_device.h"
#include "round/clock.h"

template <class Record, class Protocol, int DataType>
int OrvaneDataDevice<Record, Protocol, DataType>::CheckAOReport(const std::string& rule_id,
                                                                const std::string& config_id,
                                                                float value)
{
    auto& settings = this->ao_settings;
    auto it = settings.find(config_id);
    if (it == settings.end()) {
        // The report state lives under the configured id, seeded once from
        // the rule set under the rewritten id.
        const auto rule = settings.find(rule_id);
        if (rule == settings.end()) return 0;
        it = settings.emplace(config_id, rule->second).first;
    }
    SMDVDevice::BAOSetting& s = it->second;
    bool due = false;
    if (s.step_on) {
        if (value > s.last_value + s.step)
            due = true;
        else if (value < s.last_value - s.step)
            due = true;
    }
    if (s.percent_on) {
        float upper = s.last_value * (s.percent + 100) / 100;
        float lower = s.last_value * (100 - s.percent) / 100;
        // The band lies around the magnitude of a negative last value.
        if (s.last_value < 0) std::swap(upper, lower);
        if (value > upper)
            due = true;
        else if (value < lower)
            due = true;
    }
    if (s.period_on) {
        // Whole seconds: a float time of day is a multiple of 128 s.
        const std::int64_t elapsed = veldrano::epoch_now() - static_cast<std::int64_t>(s.last_time);
        if (static_cast<double>(elapsed) > static_cast<double>(s.period_minutes) * 60.0) due = true;
    }
    if (!due) return 0;
    s.last_value = value;
    s.last_time = static_cast<std::uint32_t>(veldrano::epoch_now());
    SMDVDevice::CheckAOReport(config_id, value);
    return 1;
}
