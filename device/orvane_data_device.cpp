// SPDX-License-Identifier: MIT
#include "device/orvane_data_device.h"

#include <cstring>

// Gives the device template its starting state, mode 1 and a zeroed record, and instantiates it
// for one record and protocol pair.
template <class Record, class Protocol, int DataType>
OrvaneDataDevice<Record, Protocol, DataType>::OrvaneDataDevice() : b_mode_(1)
{
    std::memset(&record, 0, sizeof record);
}

template <class Record, class Protocol, int DataType>
OrvaneDataDevice<Record, Protocol, DataType>::~OrvaneDataDevice() = default;

template class OrvaneDataDevice<VELDRANO_t, PMBusProtocol, 5145>;
