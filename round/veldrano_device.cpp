// SPDX-License-Identifier: MIT
// The one explicit instantiation of the device template. Every member body
// is included here, so a member declared and not defined fails to compile.
#include "alarms/threshold_map.h"
#include "device/orvane_data_device.h"
#include "device/orvane_data_device_members.h"
#include "round/ao_report.h"
#include "round/round_done.h"

template class OrvaneDataDevice<VELDRANO_t, PMBusProtocol, 5145>;
