// SPDX-License-Identifier: MIT
#include "host/standin/services.h"

#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

DeviceServices::~DeviceServices() = default;

void DeviceServices::send_sp(SMDVDevice&, int, const unsigned char*, unsigned int, bool) {}
void DeviceServices::save_history(SMDVDevice&, const unsigned char*, unsigned int) {}
void DeviceServices::check_threshold_bool(SMDVDevice&, int, const std::string&,
                                          const std::string&, const std::string&,
                                          const std::string&, bool, unsigned short)
{
}
void DeviceServices::check_threshold(SMDVDevice&, const rule_value&) {}
bool DeviceServices::do_batch_check_threshold(SMDVDevice&, const std::vector<rule_value>&)
{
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
void DeviceServices::send_data(SMDSPDevice&, const unsigned char*, unsigned int) {}

boost::posix_time::ptime DeviceServices::local_now()
{
    // The local time changes once a second; the time zone conversion behind
    // it is the expensive part of a round's clock read.
    thread_local std::time_t cached_second = -1;
    thread_local boost::posix_time::ptime cached;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm local{};
        localtime_r(&now, &local);
        cached = boost::posix_time::ptime_from_tm(local);
        cached_second = now;
    }
    return cached;
}

std::int64_t DeviceServices::epoch_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

DeviceServices& DeviceServices::none()
{
    static DeviceServices services;
    return services;
}
