// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>

// The texts the tool's outputs share: RTN meanings, hex, the record's stamp
// and numbers as the event writer writes them.
namespace tool {

/** What a unit's RTN says: "normal", "CHKSUM error", …, "device-defined". */
const char* rtn_meaning(int rtn);

/** A byte as a command or RTN is named: "0x4E". */
std::string hex_byte(unsigned b);

/** Lower-case hex of n bytes. */
std::string to_hex(const unsigned char* data, std::size_t n);

/** The 7-byte stamp (year high, year low, month, day, hour, minute,
 *  second) as ISO 8601 local time, "2026-12-18T11:30:26"; empty when it is
 *  no date. */
std::string stamp_time(const unsigned char* stamp);

/** A number as the event writer writes a double: "%.7g", ".0" added to a
 *  whole number. */
std::string number_text(double v);

}  // namespace tool
