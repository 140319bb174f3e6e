// SPDX-License-Identifier: MIT
#include <cstdint>
#include <stdexcept>

#include "device/shared_members.h"
#include "device/veldrano.h"
#include "round/clock.h"

float VELDRANO::Get_Value(unsigned int, const std::string&) const
{
    // Read before last_update, the reverse of the order in which RoundDone stores them, so a ready
    // device has a round time.
    if (!shared::load(data_ready)) throw std::out_of_range("数据未就绪");
    const std::int64_t age = (veldrano::local_now() - shared::load(last_update)).total_seconds();
    if (age >= 61) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}
