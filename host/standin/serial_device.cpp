// SPDX-License-Identifier: MIT
#include "host/api/serial_device.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "host/standin/byte_number.h"
#include "host/standin/device_state.h"
#include "host/standin/frame.h"
#include "host/standin/line.h"
#include "host/standin/services.h"

// Passes the calls of SMDSPDevice on to the device's services, and ties PMBusProtocol to its line.
// InitSetting() parses the settings into the DeviceState and then has the line readdress. A
// command from write_pmbus_cmd() is shown to the services first and then sent by the line, while
// received bytes enter through process() and go to the line whole.
SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

int SMDSPDevice::Reset()
{
    // The service returns nothing, so the 1 does not tell whether anything was done.
    services_of(*this).reset(*this);
    return 1;
}
int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int id,
                      const Json::Value& settings)
{
    return SMDVDevice::Init(std::move(controller), id, settings);
}
int SMDSPDevice::RefreshStatus()
{
    services_of(*this).refresh_status(*this);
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
int SMDSPDevice::SendData(const unsigned char* data, unsigned int len)
{
    services_of(*this).send_data(*this, data, len);
    // This is the length asked for, not a count confirmed by the service.
    return static_cast<int>(len);
}
int SMDSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity)
{
    // The parity argument has no effect here; the bytes take the same way as any others.
    return SendData(data, len);
}
int SMDSPDevice::OpenPort()
{
    services_of(*this).open_port(*this);
    return 1;
}
int SMDSPDevice::ClosePort()
{
    services_of(*this).close_port(*this);
    return 1;
}

PMBusProtocol::PMBusProtocol() = default;

PMBusProtocol::~PMBusProtocol()
{
    standin::DeviceState& s = standin::state_of(*this);
    // Without this the line would be left with a pointer to a destroyed device. A device never put
    // on a line has none to leave.
    if (s.line != nullptr) s.line->remove(*this);
}

namespace {
[[noreturn]] void not_a_byte(const char* key, const std::string& text)
{
    // The text names the setting at fault, as in "protocol.adr: not a byte number: 0x1FF".
    throw std::invalid_argument(std::string("protocol.") + key + ": not a byte number: " + text);
}

// Reads a settings member as a byte number: 32, "32" and "0x20" alike. A
// member of another type is left alone; a number outside 0..255 or a string
// that is not one is an error, never a silently different address.
void read_byte(const Json::Value& settings, const char* key, std::uint8_t& out)
{
    // A missing key reads as a null value, which the type check below skips, so out keeps what it
    // had. settings must be an object, which InitSetting() checks first.
    const Json::Value& v = settings[key];
    if (!v.isIntegral() && !v.isString()) return;
    const std::optional<std::uint8_t> b = standin::byte_number(v);
    if (!b) not_a_byte(key, v.asString());
    // Written only after the conversion succeeded, so a throw leaves the old value in place.
    out = *b;
}
}  // namespace

int PMBusProtocol::InitSetting(const Json::Value& settings)
{
    standin::DeviceState& s = standin::state_of(*this);
    if (settings.isObject()) {
        const Json::Value& line = settings["protocol"];
        if (line.isObject()) {
            read_byte(line, "ver", s.ver);
            const Json::Value& a = line["adr"];
            // Worked out afresh on each call: a protocol object without "adr" clears any_adr,
            // while the stored adr stays. The text "any" must not reach read_byte(), which would
            // reject it.
            s.any_adr = a.isString() && a.asString() == "any";
            if (!s.any_adr) read_byte(line, "adr", s.adr);
            const Json::Value& echo = line["drop_echo"];
            if (echo.isBool()) s.drop_echo = echo.asBool();
        }
    }
    // Comes last so that the line sees the new address; before the device is attached there is
    // nothing to tell.
    if (s.line != nullptr) s.line->readdress();
    return 1;
}

int PMBusProtocol::process(unsigned char* data, unsigned int len)
{
    if (data == nullptr) return 0;
    standin::line_of(*this).receive(data, len);
    return static_cast<int>(len);
}

int PMBusProtocol::process_error()
{
    // Does nothing by itself; LineMaster calls it when an answer times out.
    return 1;
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2)
{
    return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                   const unsigned char* info, int len)
{
    // Refused before the services or the line see the command. A null info is accepted only with
    // length 0, and ruling out negative lengths keeps the cast to size_t below from wrapping.
    if (len < 0 || len > static_cast<int>(yd::kMaxInfo) || (len > 0 && info == nullptr)) return 0;
    services_of(*this).write_cmd(*this, cid1, cid2, info, len);
    return standin::line_of(*this).send(*this, cid1, cid2, info, static_cast<std::size_t>(len));
}
