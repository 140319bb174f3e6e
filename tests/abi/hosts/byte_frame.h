// SPDX-License-Identifier: MIT
// A host with the plug-in's names and layout that hands the decoded frame
// over as unsigned char*, keeps the members it shares with the device
// classes protected, and returns the time stamp as a std::array without
// naming it, get_ttime overloaded. host_layout.h takes it.
//
// Only what host_layout.h reads is declared; each class's virtual
// destructor stands for its virtual operations and gives it its table
// pointer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

struct rule_value {
    std::string signal_id;
    std::string signal_name;
    float value = 0;
    int level = 0;
};

std::array<unsigned char, 7> get_ttime(boost::posix_time::ptime t) noexcept;
std::array<unsigned char, 7> get_ttime(boost::posix_time::ptime t, int utc_offset_minutes);

class VDeviceInterface {
public:
    virtual ~VDeviceInterface();

protected:
    std::int32_t data_id = 0;
    std::string device_type;
    bool use_controller_db = false;
};

class SMDVDevice : public VDeviceInterface {
public:
    ~SMDVDevice() override;

protected:
    struct BAOSetting {
        bool step_on = false;
        float step = 0;
        bool percent_on = false;
        float percent = 0;
        bool period_on = false;
        float period_minutes = 0;
        std::uint32_t last_time = 0;
        float last_value = 0;
    };

    std::uint16_t point_seq = 0;
    boost::posix_time::ptime last_update;
    bool data_ready = false;
    std::vector<rule_value> rule_values;
    bool alarm_dirty = false;
    std::map<std::string, BAOSetting> ao_settings;
    std::map<std::string, std::int32_t> level_by_signal;
    std::map<std::string, float> value_by_signal;
};

class SMDSPDevice : public SMDVDevice {
public:
    ~SMDSPDevice() override;

protected:
    std::int32_t cmd_state = 0;
    std::int32_t baud_rate = 9600;
    std::uint8_t sp_param_a = 0;
    std::uint8_t sp_param_b = 0;
};

class PMBusProtocol : public SMDSPDevice {
public:
    ~PMBusProtocol() override;

protected:
    unsigned char* rx_frame = nullptr;
};
