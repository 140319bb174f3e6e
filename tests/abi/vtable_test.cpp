// SPDX-License-Identifier: MIT
// The host calls the device through its own copy of the class declarations:
// each virtual operation must sit in the slot the host expects.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/listener.h"
#include "plugin/provider.h"

namespace {

using L = Orvane_Kel_VELDRANO;

/** A pointer to member function under the Itanium C++ ABI. */
struct Rep {
    std::intptr_t ptr;
    std::ptrdiff_t adj;
};
template <class P>
Rep rep_of(P pmf)
{
    static_assert(sizeof pmf == sizeof(Rep), "an Itanium pointer to member function");
    Rep r;
    std::memcpy(&r, &pmf, sizeof r);
    return r;
}

/** A pointer to a virtual function holds the slot's byte offset and a flag.
 *  The generic form keeps the flag in ptr (1 + offset); ARM, where Thumb
 *  code addresses are odd, keeps ptr = offset and the flag in adj's low
 *  bit. Which form this target uses shows on a known slot 0. */
struct Probe {
    virtual void first() {}
    virtual ~Probe() = default;
};
bool flag_in_adj()
{
    return rep_of(&Probe::first).adj == 1;
}

/** The virtual-table slot a pointer to a virtual member function names; -1
 *  for a pointer to a non-virtual function. */
template <class C, class F>
long slot(F C::*pmf)
{
    const Rep r = rep_of(pmf);
    constexpr auto size = static_cast<std::intptr_t>(sizeof(void*));
    if (flag_in_adj()) return (r.adj & 1) != 0 ? static_cast<long>(r.ptr / size) : -1;
    return (r.ptr & 1) != 0 ? static_cast<long>((r.ptr - 1) / size) : -1;
}

struct Operation {
    const char* name;
    long slot;
};

/** The operations in the order of the table, the two destructor slots
 *  (complete and deleting) between UseControllerDb and Reset. */
std::vector<Operation> operations()
{
    return {
        {"Get_Value", slot(&L::Get_Value)},
        {"LoadFromCache(string)", slot<L, int(const std::string&)>(&L::LoadFromCache)},
        {"LoadFromCache(bytes)", slot<L, int(const unsigned char*, int)>(&L::LoadFromCache)},
        {"DataId", slot(&L::DataId)},
        {"DeviceType", slot(&L::DeviceType)},
        {"DeviceIoControl", slot(&L::DeviceIoControl)},
        {"RoundDone", slot(&L::RoundDone)},
        {"UseControllerDb", slot(&L::UseControllerDb)},
        {"~destructor", 8},
        {"~deleting destructor", 9},
        {"Reset", slot(&L::Reset)},
        {"InitV", slot(&L::InitV)},
        {"Init", slot(&L::Init)},
        {"InitSetting", slot(&L::InitSetting)},
        {"IsSupportDevice", slot(&L::IsSupportDevice)},
        {"GetChildVDevice", slot(&L::GetChildVDevice)},
        {"GetAllChildVDevices", slot(&L::GetAllChildVDevices)},
        {"SendSP", slot(&L::SendSP)},
        {"SendDelayData", slot(&L::SendDelayData)},
        {"SendDoData", slot(&L::SendDoData)},
        {"ReadDi", slot(&L::ReadDi)},
        {"ReadAi", slot(&L::ReadAi)},
        {"Get_SP_Value", slot(&L::Get_SP_Value)},
        {"RefreshStatus", slot(&L::RefreshStatus)},
        {"process", slot(&L::process)},
        {"IsProcessing", slot(&L::IsProcessing)},
        {"IsStalled", slot(&L::IsStalled)},
        {"SendData", slot(&L::SendData)},
        {"SendParityData", slot(&L::SendParityData)},
        {"OpenPort", slot(&L::OpenPort)},
        {"ClosePort", slot(&L::ClosePort)},
        {"process_payload", slot(&L::process_payload)},
        {"process_error", slot(&L::process_error)},
        {"RunCheckThreshold", slot(&L::RunCheckThreshold)},
        {"GenJsonData", slot(&L::GenJsonData)},
    };
}

TEST(VirtualTable, operationsStandInTheHostsOrder)
{
    const auto ops = operations();
    for (std::size_t i = 0; i < ops.size(); ++i)
        EXPECT_EQ(ops[i].slot, static_cast<long>(i)) << ops[i].name;
}

TEST(VirtualTable, slotReadsTheVirtualFlagOfThisTarget)
{
    EXPECT_EQ(slot(&L::Get_Value), 0);
    EXPECT_EQ(slot(&L::GenJsonData), 34);
    EXPECT_EQ(slot(&L::parse60_42), -1);
    EXPECT_EQ(slot(&L::start_round), -1);
}

TEST(VirtualTable, providerCreateFollowsTheTwoDestructorSlots)
{
    EXPECT_EQ(slot(&SMDSPDeviceProvider::create), 2);
    EXPECT_EQ(slot(&Orvane_Kel_VELDRANOProvider::create), 2);
}

/** The entries of an object's virtual table: the Itanium ABI puts the
 *  table's address at the start of the object. */
std::vector<std::uintptr_t> table_of(const void* object, std::size_t n)
{
    const std::uintptr_t* table = nullptr;
    std::memcpy(&table, object, sizeof table);
    return {table, table + n};
}

TEST(VirtualTable, listenerReplacesOnlyItsOwnOperationsOfTheDriver)
{
    const auto driver = std::make_unique<VELDRANO>();
    const auto listener = std::make_unique<L>();
    const auto ops = operations();
    const auto d = table_of(driver.get(), ops.size());
    const auto l = table_of(listener.get(), ops.size());
    const std::set<std::string> own = {"~destructor",   "~deleting destructor", "InitSetting",
                                       "RefreshStatus", "process_payload",      "process_error"};
    for (std::size_t i = 0; i < ops.size(); ++i)
        EXPECT_EQ(d[i] != l[i], own.count(ops[i].name) == 1) << ops[i].name;
}

}  // namespace
