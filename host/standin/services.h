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

    /** SendSP: a completed round's record, handed over first in the round. */
    virtual void send_sp(SMDVDevice& dev, int data_type, const unsigned char* data,
                         unsigned int len, bool flag);
    /** SaveDeviceHistory: the same record to store, last in the round. */
    virtual void save_history(SMDVDevice& dev, const unsigned char* data, unsigned int len);
    /** CheckThresholdBool: one alarm point's state, each round for every point evaluated. */
    virtual void check_threshold_bool(SMDVDevice& dev, int level, const std::string& key,
                                      const std::string& alarm_id, const std::string& text,
                                      const std::string& detail, bool active, unsigned short index);
    /** CheckThreshold: one analog value and its rule id, in a round's evaluation (mode 1). */
    virtual void check_threshold(SMDVDevice& dev, const rule_value& rule);
    /** DoBatchCheckThreshold: the round's rule values at once, after the evaluation. */
    virtual bool do_batch_check_threshold(SMDVDevice& dev, const std::vector<rule_value>& rules);
    /** CheckAOReport: an analog value due to be reported, after its CheckThreshold. */
    virtual void check_ao_report(SMDVDevice& dev, const std::string& signal_id, float value);
    /** SetAOAlarmRule: the alarm rule a set-parameter control request carries. */
    virtual void set_ao_alarm_rule(SMDVDevice& dev, const std::string& signal_id,
                                   const Json::Value& rule);
    /** Reset: in each completed round, right after SendSP. */
    virtual void reset(SMDSPDevice& dev);
    /** RefreshStatus, the host's body: from the polling driver's, as it starts a cycle. */
    virtual void refresh_status(SMDSPDevice& dev);
    /** OpenPort: as DeviceIoControl starts a set-time, set-parameter or remote control. */
    virtual void open_port(SMDSPDevice& dev);
    /** ClosePort: for the host's own callers; the device does not call it. */
    virtual void close_port(SMDSPDevice& dev);
    /** write_pmbus_cmd: a query or command frame as CID1, CID2 and INFO, before encoding. */
    virtual void write_cmd(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2,
                           const unsigned char* info, int len);
    /** SendData: the encoded frame of each write_pmbus_cmd, as it goes onto the line. */
    virtual void send_data(SMDSPDevice& dev, const unsigned char* data, unsigned int len);

    /** The shared do-nothing services a new device starts with. */
    static DeviceServices& none();
};

/** Sends the service calls of dev to services from now on; services must
 *  outlive the device or be replaced first. A device starts with none(). */
HOST_API void attach(SMDVDevice& dev, DeviceServices& services);
/** The services dev's calls go to. */
HOST_API DeviceServices& services_of(const SMDVDevice& dev);
