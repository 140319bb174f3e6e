// SPDX-License-Identifier: MIT
#include "device/veldrano.h"

#include <cstring>
#include <iostream>

#include "config/json_read.h"
#include "device/answers.h"
#include "device/control_codes.h"
#include "device/decoded_frame.h"
#include "device/queries.h"
#include "device/shared_members.h"

// Runs the unit's poll cycle: RefreshStatus sends 0x42, then process_payload decodes each answer
// into record and sends the next query (0x43, 0x44, 0x47), until the last answer completes the
// round through RoundDone. cmd_state names the awaited answer; a control request may take it over
// in mid-cycle, and next_query then gives way.
VELDRANO::VELDRANO() : ctrl_result(-1), has_df(false)
{
    device_type = "veldrano";
    baud_rate = 9600;
    sp_param_a = 1;
    sp_param_b = 0x10;
}

VELDRANO::~VELDRANO() = default;

int VELDRANO::InitSetting(const Json::Value& settings)
{
    const std::int32_t id = data_id;
    // The record is packed and promises no alignment, so the bytes are copied rather than stored
    // through an int32 pointer.
    std::memcpy(&record.data_id, &id, sizeof id);
    settings::read_has_df(settings, has_df);
    return VeldranoDevice::InitSetting(settings);
}

bool VELDRANO::next_query(std::int32_t from, std::int32_t to, unsigned char cid2)
{
    // A control command started while this answer was decoded keeps the line:
    // its state stays and no query is put in front of its answer.
    if (!shared::replace(cmd_state, from, to)) return false;
    write_pmbus_cmd(kCid1, cid2);
    return true;
}

int VELDRANO::RefreshStatus()
{
    const RoundLock::Call call(round_lock);
    if (call.refused()) return 1;
    SMDSPDevice::RefreshStatus();
    shared::store(cmd_state, std::int32_t{query::kAnalog});
    write_pmbus_cmd(kCid1, 0x42);
    return 1;
}

int VELDRANO::process_payload()
{
    const RoundLock::Call call(round_lock);
    if (call.refused()) return 1;
    const std::int32_t state = shared::load(cmd_state);
    // A control answer is taken whatever it holds; 300 is not waited for.
    if (state == control::kSetParameter || state == control::kRemoteControl) {
        ctrl_result = 1;
        return 0;
    }
    if (rx_frame == nullptr) return 1;
    const unsigned char* info = rx_frame + frame::kInfoAt;
    const int len = frame::info_length(rx_frame);
    switch (state) {
        case query::kAnalog: {
            // Twelve values, the count byte, six more values.
            const int df = has_df ? 1 : 0;
            if (len < query::kPolledAnalogSize + df) return 1;
            for (int k = 0; k < 12; ++k) record.analog[k] = frame::be16(info + df + 2 * k);
            std::cout << "P:" << static_cast<char>(info[df + query::kPolledCountAt]) << std::endl;
            for (int j = 0; j < 6; ++j)
                record.analog[12 + j] = frame::be16(info + df + query::kPolledCountAt + 1 + 2 * j);
            next_query(query::kAnalog, query::kStatus, 0x43);
            return 1;
        }
        case query::kStatus:
            if (answers::take_status(record, info, len) < 0) return 1;
            next_query(query::kStatus, query::kAlarms, 0x44);
            return 1;
        case query::kAlarms:
            if (answers::take_alarms(record, info, len) < 0) return 1;
            next_query(query::kAlarms, query::kParams, 0x47);
            return 1;
        case query::kParams:
            if (answers::take_params(record, info, len) < 0) return 1;
            RoundDone();
            return 0;
        default: return 1;
    }
}
