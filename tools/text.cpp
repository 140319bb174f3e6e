// SPDX-License-Identifier: MIT
#include "tools/text.h"

#include <cstdio>

namespace tool {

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

std::string stamp_time(const unsigned char* p)
{
    const unsigned year = (unsigned{p[0]} << 8) | p[1];
    if (p[2] < 1 || p[2] > 12 || p[3] < 1 || p[3] > 31 || p[4] > 23 || p[5] > 59 || p[6] > 59)
        return {};
    if (year > 9999) {
        char t[40];
        std::snprintf(t, sizeof t, "%u-%02u-%02uT%02u:%02u:%02u", year, unsigned{p[2]},
                      unsigned{p[3]}, unsigned{p[4]}, unsigned{p[5]}, unsigned{p[6]});
        return t;
    }
    // Every record carries one: digits put in place, no format parsed.
    char t[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0',
                  'T', '0', '0', ':', '0', '0', ':', '0', '0'};
    t[0] = static_cast<char>('0' + year / 1000);
    t[1] = static_cast<char>('0' + year / 100 % 10);
    t[2] = static_cast<char>('0' + year / 10 % 10);
    t[3] = static_cast<char>('0' + year % 10);
    for (int k = 0; k < 5; ++k) {
        t[5 + 3 * k] = static_cast<char>('0' + p[2 + k] / 10);
        t[6 + 3 * k] = static_cast<char>('0' + p[2 + k] % 10);
    }
    return std::string(t, sizeof t);
}

std::string hex_byte(unsigned b)
{
    char t[8];
    std::snprintf(t, sizeof t, "0x%02X", b & 0xFFu);
    return t;
}

std::string number_text(double v)
{
    // jsoncpp's own way with "precision" 7 (EventOutput).
    char t[40];
    std::snprintf(t, sizeof t, "%.7g", v);
    std::string out = t;
    if (out.find('.') == std::string::npos && out.find('e') == std::string::npos) out += ".0";
    return out;
}

}  // namespace tool
