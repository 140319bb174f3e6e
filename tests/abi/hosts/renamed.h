// SPDX-License-Identifier: MIT
// A host with the plug-in's layout under names of its own: rule_value's
// members and UseControllerDb's flag carry other names, told to
// host_layout.h through its macros, and the time stamp is a struct of the
// host's, with no ttime. host_layout.h takes it.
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
    std::string id;
    std::string text;
    float reading = 0;
    int severity = 0;
};

/** Year since 1900, month, day, hour, minute, second, weekday. */
struct clock_stamp {
    unsigned char fields[7];
};
clock_stamp get_ttime(boost::posix_time::ptime when);

class VDeviceInterface {
public:
    virtual ~VDeviceInterface();

    std::int32_t data_id = 0;
    std::string device_type;
    bool controller_db = false;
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

    const unsigned char* rx_frame = nullptr;
};

#define HOST_LAYOUT_USE_CONTROLLER_DB controller_db
#define HOST_LAYOUT_RULE_SIGNAL_ID id
#define HOST_LAYOUT_RULE_SIGNAL_NAME text
#define HOST_LAYOUT_RULE_VALUE reading
#define HOST_LAYOUT_RULE_LEVEL severity
