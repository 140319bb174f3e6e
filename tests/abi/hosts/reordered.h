// SPDX-License-Identifier: MIT
// A host whose own layout the plug-in cannot take, each difference one the
// host is free to make: rule_value holds the signal name last, get_ttime
// returns its 7 bytes in a std::vector, and PMBusProtocol keeps a counter
// before rx_frame. host_layout.h refuses it, naming rule_value's members in
// the host's names, get_ttime, PMBusProtocol::rx_frame and PMBusProtocol.
//
// Only what host_layout.h reads is declared; each class's virtual
// destructor stands for its virtual operations and gives it its table
// pointer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

struct rule_value {
    std::string key;
    float reading = 0;
    int severity = 0;
    std::string label;
};

std::vector<unsigned char> get_ttime(boost::posix_time::ptime t);

class VDeviceInterface {
public:
    virtual ~VDeviceInterface();

    std::int32_t data_id = 0;
    std::string device_type;
    bool use_controller_db = false;
};

class SMDVDevice : public VDeviceInterface {
public:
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

    ~SMDVDevice() override;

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

    std::int32_t cmd_state = 0;
    std::int32_t baud_rate = 9600;
    std::uint8_t sp_param_a = 0;
    std::uint8_t sp_param_b = 0;
};

class PMBusProtocol : public SMDSPDevice {
public:
    ~PMBusProtocol() override;

    std::int64_t frames_heard = 0;
    const unsigned char* rx_frame = nullptr;
};

#define HOST_LAYOUT_RULE_SIGNAL_ID key
#define HOST_LAYOUT_RULE_SIGNAL_NAME label
#define HOST_LAYOUT_RULE_VALUE reading
#define HOST_LAYOUT_RULE_LEVEL severity
