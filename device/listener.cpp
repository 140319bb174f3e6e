// SPDX-License-Identifier: MIT
#include "device/listener.h"

#include <cstring>

#include "config/json_read.h"
#include "device/answers.h"
#include "device/decoded_frame.h"
#include "device/shared_members.h"

using namespace query;

namespace {
// Assembles records from overheard frames. process_payload notes which answer a command calls for,
// then parses that answer into staging and sets its bit in round_mask. A 0x43 command opens a
// round and the analog answer closes it; finish_round copies staging to record and calls RoundDone
// only when the four bits make 15. The frame, error and refresh entry points take round_lock first
// and give 1 when it reports a call from inside a round.
constexpr std::uint8_t kRoundComplete = 1 | 2 | 4 | 8;
}

Orvane_Kel_VELDRANO::Orvane_Kel_VELDRANO()
    : pending_query(kNone), round_active(false), round_mask(0), has_df(false)
{
    std::memset(&staging, 0, sizeof staging);
    device_type = kDeviceType;  // the line settings are the driver's
}

Orvane_Kel_VELDRANO::~Orvane_Kel_VELDRANO() = default;

int Orvane_Kel_VELDRANO::InitSetting(const Json::Value& settings)
{
    settings::read_has_df(settings, has_df);
    return VELDRANO::InitSetting(settings);
}

int Orvane_Kel_VELDRANO::RefreshStatus()
{
    const RoundLock::Call call(round_lock);
    if (call.refused()) return 1;
    shared::store(cmd_state, std::int32_t{0});
    pending_query = kNone;
    round_active = false;
    round_mask = 0;
    return 1;
}

int Orvane_Kel_VELDRANO::process_error()
{
    const RoundLock::Call call(round_lock);
    if (call.refused()) return 1;
    pending_query = kNone;
    return 1;
}

int Orvane_Kel_VELDRANO::command_for(unsigned char cid1, unsigned char cid2) const
{
    if (cid1 != kCid1) return kOther;
    switch (cid2) {
        case 0x42: return kAnalog;
        case 0x43: return kStatus;
        case 0x44: return kAlarms;
        case 0x47: return kParams;
        default: return kOther;
    }
}

bool Orvane_Kel_VELDRANO::response_matches() const
{
    // An answer carries RTN where a command has its CID2, so only the remembered query tells what
    // it holds.
    return pending_query != kNone && pending_query != kOther && rx_frame[frame::kCid1At] == kCid1;
}

void Orvane_Kel_VELDRANO::start_round()
{
    std::memset(&staging, 0, sizeof staging);
    // The memset above also wiped the id, so it is put back for each round.
    const std::int32_t id = data_id;
    std::memcpy(&staging.data_id, &id, sizeof id);
    round_mask = 0;
    round_active = true;
}

int Orvane_Kel_VELDRANO::finish_round()
{
    pending_query = kNone;
    // Evaluated before round_active is cleared, as it depends on it.
    const bool complete = round_active && round_mask == kRoundComplete;
    round_active = false;
    if (!complete) return 1;
    std::memcpy(&record, &staging, sizeof record);
    RoundDone();
    return 0;
}

int Orvane_Kel_VELDRANO::process_payload()
{
    const RoundLock::Call call(round_lock);
    if (call.refused()) return 1;
    if (rx_frame == nullptr) return 1;
    const int len = frame::info_length(rx_frame);
    // A frame with a non-zero byte 3 is a command (or an answer with RTN not 0).
    if (rx_frame[frame::kCid2At] != 0) {
        pending_query = command_for(rx_frame[frame::kCid1At], rx_frame[frame::kCid2At]);
        if (pending_query == kStatus) start_round();
        if (!round_active) pending_query = kNone;
        return 1;
    }
    if (!round_active || !response_matches()) return 1;

    const unsigned char* info = rx_frame + frame::kInfoAt;
    int taken = -1;
    std::uint8_t bit = 0;
    switch (pending_query) {
        case kAnalog:
            taken = parse60_42(info, len);
            bit = 1;
            break;
        case kStatus:
            taken = parse60_43(info, len);
            bit = 2;
            break;
        case kAlarms:
            taken = parse60_44(info, len);
            bit = 4;
            break;
        case kParams:
            taken = parse60_47(info, len);
            bit = 8;
            break;
        default: return 1;
    }
    if (taken < 0) return 1;
    round_mask = static_cast<std::uint8_t>(round_mask | bit);
    pending_query = kNone;
    return bit == 1 ? finish_round() : 1;
}

int Orvane_Kel_VELDRANO::parse60_42(const unsigned char* info, int len)
{
    const int df = has_df ? 1 : 0;
    if (info == nullptr || len < df + kAnalogSize) return -1;
    // With has_df set one leading byte is skipped, so value 17 comes from INFO[35] and INFO[36].
    for (int k = 0; k < 18; ++k) staging.analog[k] = frame::be16(info + df + 2 * k);
    return df + kAnalogSize;
}

int Orvane_Kel_VELDRANO::parse60_43(const unsigned char* info, int len)
{
    return answers::take_status(staging, info, len);
}

int Orvane_Kel_VELDRANO::parse60_44(const unsigned char* info, int len)
{
    return answers::take_alarms(staging, info, len);
}

int Orvane_Kel_VELDRANO::parse60_47(const unsigned char* info, int len)
{
    return answers::take_params(staging, info, len);
}
