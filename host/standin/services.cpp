// SPDX-License-Identifier: MIT
#include "host/standin/services.h"

// Gives the device services bodies that do nothing, so a device can call them with no real host
// behind it. none() hands out one shared instance.
DeviceServices::~DeviceServices() = default;

void DeviceServices::send_sp(SMDVDevice&, int, const unsigned char*, unsigned int, bool) {}
void DeviceServices::save_history(SMDVDevice&, const unsigned char*, unsigned int) {}
void DeviceServices::check_threshold_bool(SMDVDevice&, int, const std::string&, const std::string&,
                                          const std::string&, const std::string&, bool,
                                          unsigned short)
{
}
void DeviceServices::check_threshold(SMDVDevice&, const rule_value&) {}
bool DeviceServices::do_batch_check_threshold(SMDVDevice&, const std::vector<rule_value>&)
{
    // No rule is evaluated, so the result is false for a full list as for an empty one.
    return false;
}
void DeviceServices::check_ao_report(SMDVDevice&, const std::string&, float) {}
void DeviceServices::set_ao_alarm_rule(SMDVDevice&, const std::string&, const Json::Value&) {}
void DeviceServices::reset(SMDSPDevice&) {}
void DeviceServices::refresh_status(SMDSPDevice&) {}
void DeviceServices::open_port(SMDSPDevice&) {}
void DeviceServices::close_port(SMDSPDevice&) {}
void DeviceServices::write_cmd(PMBusProtocol&, unsigned char, unsigned char, const unsigned char*,
                               int)
{
}
// The bytes go nowhere, yet SMDSPDevice::SendData() still returns their length.
void DeviceServices::send_data(SMDSPDevice&, const unsigned char*, unsigned int) {}

DeviceServices& DeviceServices::none()
{
    // Built on the first call, once even when threads race for it; callers share it and must not
    // delete it.
    static DeviceServices services;
    return services;
}
