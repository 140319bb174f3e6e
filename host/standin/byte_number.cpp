// SPDX-License-Identifier: MIT
#include "host/standin/byte_number.h"

#include <cctype>
#include <cstdlib>

namespace standin {

// Reads a byte from text or from a JSON value, whose strings go through the text overload.
std::optional<std::uint8_t> byte_number(const std::string& text)
{
    // strtoul would skip blanks and take a sign, so the first character must be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 0);
    if (end != text.c_str() + text.size() || n > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(n);
}

std::optional<std::uint8_t> byte_number(const Json::Value& v)
{
    if (v.isString()) return byte_number(v.asString());
    if (!v.isIntegral() || v.isBool()) return std::nullopt;
    // A negative number is no UInt64, so the signed test rejects it.
    if (v.isUInt64() ? v.asUInt64() > 0xFF : v.asInt64() < 0) return std::nullopt;
    return static_cast<std::uint8_t>(v.asUInt());
}

}  // namespace standin
