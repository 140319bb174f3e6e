// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/api/serial_device.h"

/** The seam behind a device's host services.
 *
 *  Every service a device calls (records, history, alarms, rules, the line)
 *  ends here, so a test records exactly what a device hands the host and the
 *  host tool plugs in its frame layer, serial port and history store. The
 *  defaults do nothing. */
class HOST_API DeviceServices {
public:
    virtual ~DeviceServices();

    virtual void send_sp(SMDVDevice& dev, int data_type, const unsigned char* data,
                         unsigned int len, bool flag);
    virtual void save_history(SMDVDevice& dev, const unsigned char* data, unsigned int len);
    virtual void check_threshold_bool(SMDVDevice& dev, int level, const std::string& key,
                                      const std::string& alarm_id, const std::string& text,
                                      const std::string& detail, bool active, unsigned short index);
    virtual void check_threshold(SMDVDevice& dev, const rule_value& rule);
    virtual bool do_batch_check_threshold(SMDVDevice& dev, const std::vector<rule_value>& rules);
    virtual void check_ao_report(SMDVDevice& dev, const std::string& signal_id, float value);
    virtual void set_ao_alarm_rule(SMDVDevice& dev, const std::string& signal_id,
                                   const Json::Value& rule);
    virtual void reset(SMDSPDevice& dev);
    virtual void refresh_status(SMDSPDevice& dev);
    virtual void open_port(SMDSPDevice& dev);
    virtual void close_port(SMDSPDevice& dev);
    /** One request frame: CID1, CID2 and its INFO as plain bytes. */
    virtual void write_cmd(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2,
                           const unsigned char* info, int len);
    /** Bytes a device puts on its line (SendData): an encoded frame. */
    virtual void send_data(SMDSPDevice& dev, const unsigned char* data, unsigned int len);

    /** The shared do-nothing services a new device starts with. */
    static DeviceServices& none();
};

/** Sends the service calls of dev to services from now on; services must
 *  outlive the device or be replaced first. A device starts with none(). */
HOST_API void attach(SMDVDevice& dev, DeviceServices& services);
/** The services dev's calls go to. */
HOST_API DeviceServices& services_of(const SMDVDevice& dev);
