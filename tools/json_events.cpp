// SPDX-License-Identifier: MIT
#include "tools/json_events.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "device/record.h"

namespace tool {

EventOutput::EventOutput(int fd) : fd_(fd)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precision"] = 7;
    writer_.reset(builder.newStreamWriter());
}

EventOutput::~EventOutput() = default;

std::string EventOutput::text(const Json::Value& value) const
{
    std::ostringstream os;
    writer_->write(value, &os);
    return os.str();
}

void EventOutput::write(const Json::Value& event)
{
    write_line(text(event));
}

void EventOutput::write_line(const std::string& text_line)
{
    const std::string line = text_line + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::system_error(errno, std::generic_category(), "standard output");
        done += static_cast<std::size_t>(w);
    }
}

const char* rtn_meaning(int rtn)
{
    switch (rtn) {
        case 0x00: return "normal";
        case 0x01: return "VER error";
        case 0x02: return "CHKSUM error";
        case 0x03: return "LCHKSUM error";
        case 0x04: return "CID2 invalid";
        case 0x05: return "command format error";
        case 0x06: return "invalid data";
        default: return rtn >= 0x80 && rtn <= 0xEF ? "device-defined" : "unknown";
    }
}

std::string to_hex(const unsigned char* data, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

namespace {
Json::Value byte_array(const std::uint8_t* p, std::size_t n)
{
    Json::Value a(Json::arrayValue);
    for (std::size_t i = 0; i < n; ++i) a.append(Json::UInt(p[i]));
    return a;
}
}  // namespace

Json::Value record_fields(const unsigned char* data, std::size_t n)
{
    Json::Value v(Json::objectValue);
    v["hex"] = to_hex(data, n);
    if (n != sizeof(VELDRANO_t)) return v;
    Json::Value analog(Json::arrayValue);
    for (std::size_t k = 0; k < 18; ++k) {
        const unsigned char* p = data + offsetof(VELDRANO_t, analog) + 2 * k;
        analog.append(Json::Int(static_cast<std::int16_t>(p[0] | (p[1] << 8))));
    }
    v["analog"] = analog;
    v["status"] = byte_array(data + offsetof(VELDRANO_t, status), 9);
    v["alarms"] = byte_array(data + offsetof(VELDRANO_t, alarms), 35);
    v["params"] = byte_array(data + offsetof(VELDRANO_t, params), 33);
    v["stamp"] = to_hex(data + offsetof(VELDRANO_t, stamp), 7);
    return v;
}

Json::Value record_event(int data_type, std::int32_t data_id, const unsigned char* data,
                         std::size_t n)
{
    Json::Value v = record_fields(data, n);
    v["event"] = "record";
    v["data_type"] = data_type;
    v["data_id"] = data_id;
    return v;
}

}  // namespace tool
