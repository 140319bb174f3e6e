// SPDX-License-Identifier: MIT
#include "device/veldrano.h"

#include <cstring>
#include <iostream>

#include "device/frame.h"

VELDRANO::VELDRANO() : ctrl_result(-1), has_df(false)
{
    device_type = "veldrano";
    baud_rate = 9600;
    sp_param_a = 1;
    sp_param_b = 0x10;
}

VELDRANO::~VELDRANO() = default;

bool VELDRANO::next_query(std::int32_t from, std::int32_t to, unsigned char cid2)
{
    // A control command started while this answer was decoded keeps the line:
    // its state stays and no query is put in front of its answer.
    if (!cmd_state.compare_exchange_strong(from, to)) return false;
    write_pmbus_cmd(kCid1, cid2);
    return true;
}

int VELDRANO::RefreshStatus()
{
    SMDSPDevice::RefreshStatus();
    cmd_state = 1;
    write_pmbus_cmd(kCid1, 0x42);
    return 1;
}

int VELDRANO::process_payload()
{
    const int state = cmd_state;
    // A control answer is taken whatever it holds; 300 is not waited for.
    if (state == 310 || state == 320) {
        ctrl_result = 1;
        return 0;
    }
    if (rx_frame == nullptr) return 1;
    const unsigned char* info = rx_frame + frame::kInfo;
    const int len = frame::info_length(rx_frame);
    switch (state) {
    case 1: {
        // Twelve values, the count byte, six more values.
        const int df = has_df ? 1 : 0;
        if (len < 37 + df) return 1;
        for (int k = 0; k < 12; ++k) record.analog[k] = frame::be16(info + df + 2 * k);
        std::cout << "P:" << static_cast<char>(info[df + 24]) << std::endl;
        for (int j = 0; j < 6; ++j) record.analog[12 + j] = frame::be16(info + df + 25 + 2 * j);
        next_query(1, 2, 0x43);
        return 1;
    }
    case 2:
        if (len < 10) return 1;
        std::memcpy(record.status, info + 1, sizeof record.status);
        next_query(2, 3, 0x44);
        return 1;
    case 3:
        if (len < 36) return 1;
        std::memcpy(record.alarms, info + 1, sizeof record.alarms);
        next_query(3, 4, 0x47);
        return 1;
    case 4:
        if (len < 33) return 1;
        std::memcpy(record.params, info, sizeof record.params);
        RoundDone();
        return 0;
    default:
        return 1;
    }
}
