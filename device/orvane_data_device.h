// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "config/tables.h"
#include "device/record.h"
#include "device/round_lock.h"
#include "host/api/serial_device.h"

/** A device whose whole state is one fixed-size record: the generic round
 *  logic, the operating mode and the signal and threshold tables. */
template <class Record, class Protocol, int DataType>
class OrvaneDataDevice : public Protocol {
public:
    OrvaneDataDevice();
    ~OrvaneDataDevice() override;

    using Protocol::LoadFromCache;
    /** Takes a cached 130-byte record as a completed round; 0 for any other length. */
    int LoadFromCache(const unsigned char* data, int len) override;
    void RoundDone() override;
    int InitSetting(const Json::Value& settings) override;

    /** The alarm-point hook of a round; empty here. */
    virtual void RunCheckThreshold() {}
    /** Fills json_values with the current values; empty here. */
    virtual void GenJsonData() {}

    /** Tests one value against its report rules; 1 when it was reported. */
    int CheckAOReport(const std::string& rule_id, const std::string& config_id, float value);
    /** Moves each entry's alarm state with hysteresis and reports it. */
    void CheckSignalThresholdMap(ThresholdTable& table, bool upper);

    Record record;
    std::int32_t b_mode_;
    StringTable signal_refs;
    StringTable signal_names;
    StringTable alarm_signals;
    ThresholdTable up_thresholds;
    ThresholdTable up2_thresholds;
    ThresholdTable low_thresholds;
    ThresholdTable low2_thresholds;
    std::mutex values_mutex;
    Json::Value json_values;
    SignalTable ai_signals;

protected:
    /** Serialises the main loop, LoadFromCache and RoundDone across host threads. */
    RoundLock round_lock;

private:
    void evaluate_values();
};

using VeldranoDevice = OrvaneDataDevice<VELDRANO_t, PMBusProtocol, 5145>;
// Instantiated once, in round/veldrano_device.cpp, which sees every member body:
// device/orvane_data_device_members.h, alarms/threshold_map.h, round/round_done.h
// and round/ao_report.h.
extern template class OrvaneDataDevice<VELDRANO_t, PMBusProtocol, 5145>;
