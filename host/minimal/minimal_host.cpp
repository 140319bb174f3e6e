// SPDX-License-Identifier: MIT
// A host built from the interface declarations alone: every body is a stub,
// and the services pass their calls on to a host program that asks for them.
// A plug-in that loads into this host relies on nothing the interface does
// not name.
#include <atomic>
#include <mutex>

#include "host/api/provider.h"
#include "host/minimal/recorded.h"

// After the declarations it checks: a host build stops where they differ
// from those the plug-in was built against.
#include "host/api/host_layout.h"

namespace minimal_host {
namespace {
// Gives the device base classes bodies that mostly return fixed values, with a little global state
// through which a plug-in's calls can be observed. SendSP records its payload and type under this
// mutex and then forwards the call; last_sp and last_sp_type read the record back. Serial resets,
// history, boolean and batch threshold checks go directly to the current Services object, which
// use_services swaps atomically. Until one is installed, a default object with empty bodies takes
// the calls.
std::mutex g_sp_mutex;
std::vector<unsigned char> g_sp;
int g_sp_type = 0;
Services g_none;
// Never null: it starts at g_none and use_services turns null back into it, so services()
// dereferences without a check.
std::atomic<Services*> g_services{&g_none};

Services& services()
{
    // Acquire pairs with the release store in use_services: a thread that sees the new pointer
    // also sees everything written to the object before it was installed.
    return *g_services.load(std::memory_order_acquire);
}
}  // namespace

std::vector<unsigned char> last_sp()
{
    const std::lock_guard<std::mutex> lock(g_sp_mutex);
    return g_sp;
}
// Locks separately from last_sp, so the two results describe the same call only if no SendSP runs
// between them.
int last_sp_type()
{
    const std::lock_guard<std::mutex> lock(g_sp_mutex);
    return g_sp_type;
}

Services::~Services() = default;
void Services::send_sp(SMDVDevice&, int, const unsigned char*, unsigned int) {}
void Services::reset(SMDSPDevice&) {}
void Services::check_threshold_bool(SMDVDevice&, int, const std::string&, const std::string&,
                                    const std::string&, const std::string&, bool, unsigned short)
{
}
bool Services::do_batch_check_threshold(SMDVDevice&, const std::vector<rule_value>&)
{
    return false;
}
void Services::save_history(SMDVDevice&, const unsigned char*, unsigned int) {}
void Services::check_ao_report(SMDVDevice&, const std::string&, float) {}
ttime Services::get_ttime(boost::posix_time::ptime)
{
    return {};
}

// Keeps the pointer, not a copy: the object must outlive its installation and any call still
// running on it. Null restores g_none.
void use_services(Services* s)
{
    g_services.store(s != nullptr ? s : &g_none, std::memory_order_release);
}
}  // namespace minimal_host

SMDController::~SMDController() = default;
ttime get_ttime(boost::posix_time::ptime t)
{
    return minimal_host::services().get_ttime(t);
}

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;
int SMDVDevice::DeviceIoControl(int, const void*, int, void*, int, int& outWritten)
{
    outWritten = 0;
    return -1;
}
int SMDVDevice::Reset()
{
    return 0;
}
int SMDVDevice::InitV(SMDVDevice*, unsigned int, const Json::Value&)
{
    return 0;
}
int SMDVDevice::Init(std::weak_ptr<SMDController>, unsigned int, const Json::Value&)
{
    return 0;
}
int SMDVDevice::InitSetting(const Json::Value&)
{
    return 1;
}
bool SMDVDevice::IsSupportDevice(const std::string&) const
{
    return false;
}
int SMDVDevice::SendSP(int data_type, const unsigned char* data, unsigned int len, bool)
{
    {
        const std::lock_guard<std::mutex> lock(minimal_host::g_sp_mutex);
        minimal_host::g_sp.assign(data, data + len);
        minimal_host::g_sp_type = data_type;
    }
    minimal_host::services().send_sp(*this, data_type, data, len);
    return 1;
}
int SMDVDevice::SendDelayData(int)
{
    return 0;
}
int SMDVDevice::SendDoData(int, char)
{
    return 0;
}
int SMDVDevice::ReadDi(int)
{
    return 0;
}
int SMDVDevice::ReadAi(int)
{
    return 0;
}
float SMDVDevice::Get_SP_Value(unsigned int, const std::string&)
{
    return 0;
}
bool SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len)
{
    minimal_host::services().save_history(*this, data, len);
    return true;
}
bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    return minimal_host::services().do_batch_check_threshold(*this, rules);
}
int SMDVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& alarm_id,
                                   const std::string& text, const std::string& detail, bool active,
                                   unsigned short index)
{
    minimal_host::services().check_threshold_bool(*this, level, key, alarm_id, text, detail, active,
                                                  index);
    return 1;
}
int SMDVDevice::CheckThreshold(const std::string&, const std::string&, const float&, int)
{
    return 1;
}
int SMDVDevice::CheckAOReport(const std::string& signal_id, float value)
{
    minimal_host::services().check_ao_report(*this, signal_id, value);
    return 1;
}
int SMDVDevice::SetAOAlarmRule(const std::string&, const Json::Value&)
{
    return 1;
}

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;
int SMDSPDevice::Reset()
{
    minimal_host::services().reset(*this);
    return 1;
}
int SMDSPDevice::Init(std::weak_ptr<SMDController>, unsigned int, const Json::Value&)
{
    return 0;
}
int SMDSPDevice::RefreshStatus()
{
    return 1;
}
int SMDSPDevice::process(unsigned char*, unsigned int)
{
    return 0;
}
bool SMDSPDevice::IsProcessing()
{
    return false;
}
bool SMDSPDevice::IsStalled()
{
    return false;
}
// Reports all len bytes as sent without touching the SendSP record.
int SMDSPDevice::SendData(const unsigned char*, unsigned int len)
{
    return static_cast<int>(len);
}
int SMDSPDevice::SendParityData(const unsigned char*, unsigned int len, EnumParity)
{
    return static_cast<int>(len);
}
int SMDSPDevice::OpenPort()
{
    return 1;
}
int SMDSPDevice::ClosePort()
{
    return 1;
}

PMBusProtocol::PMBusProtocol() = default;
PMBusProtocol::~PMBusProtocol() = default;
int PMBusProtocol::InitSetting(const Json::Value&)
{
    return 1;
}
// Returns len without reading the bytes, so no frame callback runs from here and rx_frame keeps
// its value.
int PMBusProtocol::process(unsigned char*, unsigned int len)
{
    return static_cast<int>(len);
}
int PMBusProtocol::process_error()
{
    return 1;
}
int PMBusProtocol::write_pmbus_cmd(unsigned char, unsigned char)
{
    return 0;
}
int PMBusProtocol::write_pmbus_cmd(unsigned char, unsigned char, const unsigned char*, int)
{
    return 0;
}
