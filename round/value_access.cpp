// SPDX-License-Identifier: MIT
#include <cstring>
#include <stdexcept>

#include "round/clock.h"
#include "device/veldrano.h"

template <class Record, class Protocol, int DataType>
int OrvaneDataDevice<Record, Protocol, DataType>::LoadFromCache(const unsigned char* data, int len)
{
    if (data == nullptr || len != static_cast<int>(sizeof(Record))) return 0;
    std::memcpy(&record, data, sizeof record);
    this->data_ready = true;
    RoundDone();
    return 1;
}

template int OrvaneDataDevice<VELDRANO_t, PMBusProtocol, 5145>::LoadFromCache(const unsigned char*,
                                                                              int);

float VELDRANO::Get_Value(unsigned int, const std::string&) const
{
    if (!data_ready) throw std::out_of_range("数据未就绪");
    const std::int64_t age = (veldrano::local_now() - last_update).total_seconds();
    if (age >= 61) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}
