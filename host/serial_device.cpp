// SPDX-License-Identifier: MIT
#include "host/serial_device.h"

#include "host/services.h"

// Forwards device requests such as reset, port opening and commands to the shared services object,
// passing *this to tell it which device asked. These methods return a fixed 1, whatever the
// service did. PMBusProtocol also takes its ver and adr from the settings, in InitSetting.
SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

int SMDSPDevice::Reset()
{
    services->reset(*this);
    return 1;
}
int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int id,
                      const Json::Value& settings)
{
    return SMDVDevice::Init(std::move(controller), id, settings);
}
int SMDSPDevice::RefreshStatus()
{
    services->refresh_status(*this);
    return 1;
}
int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }
bool SMDSPDevice::IsProcessing() { return false; }
bool SMDSPDevice::IsStalled() { return false; }
// Reports the whole length as sent without reading the data, so callers see no short write.
int SMDSPDevice::SendData(const unsigned char*, unsigned int len) { return static_cast<int>(len); }
int SMDSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity)
{
    return SendData(data, len);
}
int SMDSPDevice::OpenPort()
{
    services->open_port(*this);
    return 1;
}
int SMDSPDevice::ClosePort()
{
    services->close_port(*this);
    return 1;
}

PMBusProtocol::PMBusProtocol() = default;
PMBusProtocol::~PMBusProtocol() = default;

namespace {
// Reads a settings member as a byte number: 32, "32" and "0x20" alike.
void read_byte(const Json::Value& settings, const char* key, std::uint8_t& out)
{
    // A missing key gives a null value, which matches neither branch, so out keeps what it had. An
    // integer outside 0..255, such as 300, leaves it alone too.
    const Json::Value& v = settings[key];
    if (v.isIntegral() && v.asLargestInt() >= 0 && v.asLargestInt() <= 0xFF)
        out = static_cast<std::uint8_t>(v.asLargestInt());
    else if (v.isString())
        out = static_cast<std::uint8_t>(std::stoul(v.asString(), nullptr, 0) & 0xFF);
}
}  // namespace

int PMBusProtocol::InitSetting(const Json::Value& settings)
{
    // In jsoncpp, looking up a key in a value that is neither an object nor null is an error, so
    // both levels are tested first.
    if (settings.isObject()) {
        const Json::Value& line = settings["protocol"];
        if (line.isObject()) {
            read_byte(line, "ver", ver);
            read_byte(line, "adr", adr);
        }
    }
    return 1;
}

int PMBusProtocol::process(unsigned char*, unsigned int) { return 0; }
int PMBusProtocol::process_error() { return 1; }

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2)
{
    // No INFO is passed as a null pointer with length 0.
    return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                   const unsigned char* info, int len)
{
    services->write_cmd(*this, cid1, cid2, info, len);
    return 1;
}
