// SPDX-License-Identifier: MIT
// A host built from the interface declarations alone: every body is a stub.
// A plug-in that loads into this host relies on nothing the interface does
// not name.
#include "host/api/provider.h"
#include "host/minimal/recorded.h"

namespace minimal_host {
namespace {
std::vector<unsigned char> g_sp;
int g_sp_type = 0;
}  // namespace
const std::vector<unsigned char>& last_sp()
{
    return g_sp;
}
int last_sp_type()
{
    return g_sp_type;
}
}  // namespace minimal_host

SMDController::~SMDController() = default;
ttime get_ttime(boost::posix_time::ptime)
{
    return {};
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
    minimal_host::g_sp.assign(data, data + len);
    minimal_host::g_sp_type = data_type;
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
bool SMDVDevice::SaveDeviceHistory(const unsigned char*, unsigned int)
{
    return true;
}
bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>&)
{
    return false;
}
int SMDVDevice::CheckThresholdBool(int, const std::string&, const std::string&, const std::string&,
                                   const std::string&, bool, unsigned short)
{
    return 1;
}
int SMDVDevice::CheckThreshold(const std::string&, const std::string&, const float&, int)
{
    return 1;
}
int SMDVDevice::CheckAOReport(const std::string&, float)
{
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
