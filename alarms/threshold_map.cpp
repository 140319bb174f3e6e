// SPDX-License-Identifier: MIT
#include <cstdio>
#include <string>

#include "device/orvane_data_device.h"

namespace {

/** A float as boost::lexical_cast writes it: nine significant digits. */
std::string float_text(float v)
{
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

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
        const std::string text = float_text(v);
        std::string detail;
        if (entry.active)
            detail = "当前值" + text + (upper ? "高于阈值:" : "低于阈值:") + float_text(entry.limit);
        this->CheckThresholdBool(entry.level, key, entry.alarm_id, text, detail, entry.active, 1);
    }
}

template void OrvaneDataDevice<VELDRANO_t, PMBusProtocol, 5145>::CheckSignalThresholdMap(
    ThresholdTable&, bool);
