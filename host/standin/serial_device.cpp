// SPDX-License-Identifier: MIT
#include "host/api/serial_device.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "host/standin/services.h"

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
    services->send_data(*this, data, len);
    return static_cast<int>(len);
}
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
[[noreturn]] void not_a_byte(const char* key, const std::string& text)
{
    throw std::invalid_argument(std::string("protocol.") + key + ": not a byte number: " + text);
}

// Reads a settings member as a byte number: 32, "32" and "0x20" alike. A
// member of another type is left alone; a number outside 0..255 or a string
// that is not one is an error, never a silently different address.
void read_byte(const Json::Value& settings, const char* key, std::uint8_t& out)
{
    const Json::Value& v = settings[key];
    if (v.isIntegral()) {
        if (v.isUInt64() ? v.asUInt64() > 0xFF : v.asInt64() < 0) not_a_byte(key, v.asString());
        out = static_cast<std::uint8_t>(v.asUInt());
    } else if (v.isString()) {
        const std::string text = v.asString();
        std::size_t used = 0;
        unsigned long n = 0;
        try {
            n = std::stoul(text, &used, 0);
        } catch (const std::exception&) {
            not_a_byte(key, text);
        }
        if (used != text.size() || n > 0xFF || text.find('-') != std::string::npos)
            not_a_byte(key, text);
        out = static_cast<std::uint8_t>(n);
    }
}
}  // namespace

int PMBusProtocol::InitSetting(const Json::Value& settings)
{
    if (settings.isObject()) {
        const Json::Value& line = settings["protocol"];
        if (line.isObject()) {
            read_byte(line, "ver", ver);
            const Json::Value& a = line["adr"];
            const bool any = a.isString() && a.asString() == "any";
            if (!any) read_byte(line, "adr", adr);
            decoder.set_adr(any ? yd::FrameDecoder::kAnyAdr : adr);
            const Json::Value& echo = line["drop_echo"];
            if (echo.isBool()) drop_echo = echo.asBool();
        } else {
            decoder.set_adr(adr);
        }
    }
    return 1;
}

int PMBusProtocol::process(unsigned char* data, unsigned int len)
{
    if (data == nullptr) return 0;
    decoder.feed(data, len, [this](yd::FrameEvent ev, const unsigned char* decoded, std::size_t) {
        on_frame(ev, decoded);
    });
    return static_cast<int>(len);
}

void PMBusProtocol::end_of_input()
{
    decoder.finish([this](yd::FrameEvent ev, const unsigned char* decoded, std::size_t) {
        on_frame(ev, decoded);
    });
}

void PMBusProtocol::on_frame(yd::FrameEvent ev, const unsigned char* decoded)
{
    switch (ev) {
        case yd::FrameEvent::kDamaged: process_error(); return;
        case yd::FrameEvent::kOtherAdr: return;
        case yd::FrameEvent::kGood: break;
    }
    if (drop_echo && is_echo()) return;
    // rx_frame must not outlive the decoder's buffer, also when the device throws.
    struct Clear {
        const unsigned char*& p;
        ~Clear() { p = nullptr; }
    } clear{rx_frame};
    rx_frame = decoded;
    process_payload();
}

bool PMBusProtocol::is_echo()
{
    const std::lock_guard<std::mutex> lock(tx_mutex_);
    if (!echo_pending_ || decoder.text_size() + 2 != tx_size_ ||
        std::memcmp(decoder.text(), tx_ + 1, decoder.text_size()) != 0)
        return false;
    echo_pending_ = false;
    return true;
}

int PMBusProtocol::process_error()
{
    return 1;
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2)
{
    return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                   const unsigned char* info, int len)
{
    if (len < 0 || len > kMaxInfo || (len > 0 && info == nullptr)) return 0;
    services->write_cmd(*this, cid1, cid2, info, len);
    const std::lock_guard<std::mutex> lock(tx_mutex_);
    tx_size_ = yd::encode_frame(ver, adr, cid1, cid2, info, static_cast<std::size_t>(len), tx_);
    echo_pending_ = true;
    return SendData(tx_, static_cast<unsigned int>(tx_size_));
}
