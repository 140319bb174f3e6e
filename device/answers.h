// SPDX-License-Identifier: MIT
#pragma once

#include <cstring>

#include "device/queries.h"
#include "device/record.h"

// The 0x43, 0x44 and 0x47 answers into a record, the same for the polling
// driver and the listener: each gives the INFO bytes it consumed, or -1,
// writing nothing, when INFO is missing or shorter than the answer.
namespace answers {

/** The status bytes: INFO[1..9], the first byte skipped. */
inline int take_status(VELDRANO_t& r, const unsigned char* info, int len)
{
    if (info == nullptr || len < query::kStatusSize) return -1;
    std::memcpy(r.status, info + 1, sizeof r.status);
    return query::kStatusSize;
}

/** The alarm bytes: INFO[1..35], the first byte skipped. */
inline int take_alarms(VELDRANO_t& r, const unsigned char* info, int len)
{
    if (info == nullptr || len < query::kAlarmsSize) return -1;
    std::memcpy(r.alarms, info + 1, sizeof r.alarms);
    return query::kAlarmsSize;
}

/** The parameter bytes: INFO[0..32]. */
inline int take_params(VELDRANO_t& r, const unsigned char* info, int len)
{
    if (info == nullptr || len < query::kParamsSize) return -1;
    std::memcpy(r.params, info, sizeof r.params);
    return query::kParamsSize;
}

}  // namespace answers
