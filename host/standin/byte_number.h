// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/api/host_api.h"

namespace standin {

/** A byte number as a person writes one: "32", "0x20" (or "040", octal, as
 *  strtoul reads it). Nothing for any other text: a sign, a fraction, a
 *  blank, trailing characters, a number above 255. */
HOST_API std::optional<std::uint8_t> byte_number(const std::string& text);

/** The same of a settings member: a whole number 0..255, or such a text.
 *  Nothing for a number out of range, a fraction, a boolean or any other
 *  type. */
HOST_API std::optional<std::uint8_t> byte_number(const Json::Value& v);

}  // namespace standin
