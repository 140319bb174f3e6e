// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>

#include "device/orvane_data_device.h"

/** The air-conditioning unit (CID1 0x60): polling driver, alarm points,
 *  value access and control commands. */
class VELDRANO : public VeldranoDevice {
public:
    static constexpr unsigned char kCid1 = 0x60;

    VELDRANO();
    ~VELDRANO() override;

    float Get_Value(unsigned int index, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& outWritten) override;
    int InitSetting(const Json::Value& settings) override;
    /** Starts a poll cycle with query 0x42. */
    int RefreshStatus() override;
    /** Takes the answer the current cmd_state awaits and sends the next query. */
    int process_payload() override;
    /** The 27 alarm points of the unit's alarm bytes, in mode 1. */
    void RunCheckThreshold() override;

    /** -1 while a control command is pending, 1 once the unit answered it.
     *  Written by control requests on any host thread, so it is atomic. */
    std::atomic<std::int32_t> ctrl_result;
    bool has_df;

private:
    /** Moves cmd_state from one query to the next and sends that query;
     *  false, sending nothing, when a control command took the state. */
    bool next_query(std::int32_t from, std::int32_t to, unsigned char cid2);
    int set_parameter(const Json::Value& request);
    int remote_control(const void* in, int inLen);
};
