// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "host/api/vdevice.h"

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

/** A device on a serial line. */
class HOST_API SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    int Reset() override;
    int Init(std::weak_ptr<SMDController> controller, unsigned int id,
             const Json::Value& settings) override;

    virtual int RefreshStatus();
    virtual int process(unsigned char* data, unsigned int len);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    /** Bytes for the device's line. */
    virtual int SendData(const unsigned char* data, unsigned int len);
    virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
    virtual int OpenPort();
    virtual int ClosePort();

    /** Request state of a polling device; control requests write it on any
     *  host thread, and the plug-in reads and writes it atomically. */
    std::int32_t cmd_state = 0;
    std::int32_t baud_rate = 9600;
    std::uint8_t sp_param_a = 0;
    std::uint8_t sp_param_b = 0;
};

/** The YD/T 1363.3 frame protocol on a serial device.
 *
 *  The decoded frame behind rx_frame: byte 0 VER, 1 ADR, 2 CID1, 3 CID2 (a
 *  command) or RTN (an answer), 4 and 5 the LENID (INFO hex characters) low
 *  byte first, INFO decoded into plain bytes from byte 6 on. It always holds
 *  every INFO byte its length word announces. */
class HOST_API PMBusProtocol : public SMDSPDevice {
public:
    PMBusProtocol();
    ~PMBusProtocol() override;

    /** Configures the protocol layer from the device's settings. */
    int InitSetting(const Json::Value& settings) override;
    /** Received bytes: each good frame for the device is handed to
     *  process_payload with rx_frame pointing at the decoded bytes, a
     *  damaged one to process_error. */
    int process(unsigned char* data, unsigned int len) override;

    virtual int process_payload() = 0;
    virtual int process_error();

    /** One request, encoded and sent on the device's line. */
    int write_pmbus_cmd(unsigned char cid1, unsigned char cid2);
    int write_pmbus_cmd(unsigned char cid1, unsigned char cid2, const unsigned char* info, int len);

    const unsigned char* rx_frame = nullptr;
};
