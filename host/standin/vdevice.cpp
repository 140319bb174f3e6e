// SPDX-License-Identifier: MIT
#include "host/api/vdevice.h"

#include "host/standin/device_state.h"
#include "host/standin/services.h"

// Default bodies for the device base classes. The hand-over calls, such as SendSP,
// SaveDeviceHistory and the threshold checks, look up the services attached to the device at the
// moment of each call and forward to them, while the port reads and delayed sends just return 0.
// InitV and Init store the id before they call InitSetting, so an override of InitSetting can
// already read data_id. CheckThreshold adds to rule_values, which RoundDone passes whole to the
// batch check and then clears.
SMDController::~SMDController() = default;

ttime get_ttime(boost::posix_time::ptime t)
{
    ttime stamp{};
    // A special time (not_a_date_time or an infinity) has no calendar fields to read, so it gives
    // a stamp of seven zeros.
    if (t.is_special()) return stamp;
    const auto date = t.date();
    const auto time = t.time_of_day();
    const unsigned year = date.year();
    // The year takes two bytes, high byte first: 2024 is 0x07E8, stored as 7 and 232.
    stamp[0] = static_cast<unsigned char>(year >> 8);
    stamp[1] = static_cast<unsigned char>(year & 0xFF);
    stamp[2] = static_cast<unsigned char>(date.month().as_number());
    stamp[3] = static_cast<unsigned char>(date.day());
    stamp[4] = static_cast<unsigned char>(time.hours());
    stamp[5] = static_cast<unsigned char>(time.minutes());
    stamp[6] = static_cast<unsigned char>(time.seconds());
    return stamp;
}

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice()
{
    standin::forget(*this);
}

int SMDVDevice::DeviceIoControl(int, const void*, int, void*, int, int& outWritten)
{
    // Cleared even though the request is refused, so the caller never sees a stale length.
    outWritten = 0;
    return -1;
}

int SMDVDevice::Reset()
{
    return 0;
}
int SMDVDevice::InitV(SMDVDevice*, unsigned int id, const Json::Value& settings)
{
    data_id = static_cast<std::int32_t>(id);
    return InitSetting(settings);
}
int SMDVDevice::Init(std::weak_ptr<SMDController>, unsigned int id, const Json::Value& settings)
{
    data_id = static_cast<std::int32_t>(id);
    return InitSetting(settings);
}
int SMDVDevice::InitSetting(const Json::Value&)
{
    return 1;
}
bool SMDVDevice::IsSupportDevice(const std::string& type) const
{
    return type == device_type;
}

int SMDVDevice::SendSP(int data_type, const unsigned char* data, unsigned int len, bool flag)
{
    services_of(*this).send_sp(*this, data_type, data, len, flag);
    return 1;
}
int SMDVDevice::SendDelayData(int)
{
    return 0;
}
int SMDVDevice::SendDoData(int, char)
{
    return 0;
}
int SMDVDevice::ReadDi(int)
{
    return 0;
}
int SMDVDevice::ReadAi(int)
{
    return 0;
}
float SMDVDevice::Get_SP_Value(unsigned int index, const std::string& name)
{
    return Get_Value(index, name);
}

bool SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len)
{
    services_of(*this).save_history(*this, data, len);
    return true;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    // RoundDone ORs this result into alarm_dirty.
    return services_of(*this).do_batch_check_threshold(*this, rules);
}

int SMDVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& alarm_id,
                                   const std::string& text, const std::string& detail, bool active,
                                   unsigned short index)
{
    services_of(*this).check_threshold_bool(*this, level, key, alarm_id, text, detail, active,
                                            index);
    return 1;
}

int SMDVDevice::CheckThreshold(const std::string& signal_id, const std::string& signal_name,
                               const float& value, int level)
{
    // Stored before the service is called, which therefore gets a reference into the vector. That
    // reference holds only until the next push_back or until RoundDone clears the list.
    rule_values.push_back(rule_value{signal_id, signal_name, value, level});
    services_of(*this).check_threshold(*this, rule_values.back());
    return 1;
}

int SMDVDevice::CheckAOReport(const std::string& signal_id, float value)
{
    services_of(*this).check_ao_report(*this, signal_id, value);
    return 1;
}

int SMDVDevice::SetAOAlarmRule(const std::string& signal_id, const Json::Value& rule)
{
    services_of(*this).set_ao_alarm_rule(*this, signal_id, rule);
    return 1;
}
