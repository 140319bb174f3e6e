// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/api/host_api.h"
#include "tools/value_names.h"

namespace tool {

/** One unit on a line: its address, data id, device settings and the
 *  folder whose ./ini/ its settings file is searched in. */
struct UnitSpec {
    std::uint8_t adr = 1;
    std::int32_t data_id = 1;
    Json::Value settings{Json::objectValue};  // protocol.adr set to adr
    std::string settings_file;                // where the settings came from, for messages
    std::string workdir;                      // empty: the current folder
    ValueNames values;                        // names of analog values; empty: none
};

enum class LineRole { kListen, kPoll };

/** One serial line of a site and the units on it. */
struct LineSpec {
    std::string name;  // in every event; the port unless the site names it
    std::string port;
    int baud = 9600;
    LineRole role = LineRole::kListen;
    /** Listening: a device for every address heard, with data id = ADR
     *  unless a unit below gives the address another. */
    bool discover = false;
    int pause_ms = -1;          // -1: 200 ms at 9600 baud, scaled
    int answer_timeout_ms = 0;  // 0: answer_timeout() from the wire
    int period_ms = 1000;       // from one poll cycle of a unit to its next
    std::vector<UnitSpec> units;

    /** The longest answer a polled unit gives (0x42 with a DF byte) on the
     *  wire at the line's baud rate. */
    std::chrono::milliseconds longest_answer() const;
    /** The answer time-out: the one given, else the longest answer's wire
     *  time and 300 ms, at least 500 ms (500 ms up to 4800 baud). */
    std::chrono::milliseconds answer_timeout() const;
};

/** A file of value names, {"values": [...]} as a unit of a site file. Throws
 *  BadInput naming the file and the key. */
ValueNames load_value_names(const std::string& path);

/** A site: its lines, from a site file
 *
 *    {"name": "north-17",
 *     "lines": [{"port": "/dev/ttyUSB0", "baud_rate": 9600, "role": "listen",
 *                "units": [{"adr": 1, "data_id": 101, "settings": {…},
 *                           "workdir": "units/101"},
 *                          {"adr": 2, "data_id": 102, "settings": "unit102.json",
 *                           "values": [{"index": 0, "name": "return air temperature",
 *                                       "unit": "°C", "scale": 0.1}]}]}]}
 *
 *  "settings" is an object, or the name of a settings file; relative names
 *  are taken from the site file's folder. */
struct SiteSpec {
    std::string name;
    std::vector<LineSpec> lines;

    /** Throws BadInput naming the file and the key: a duplicate address on
     *  one line, a duplicate data id, two lines on one port, an unknown
     *  role, a missing port, and any value of the wrong type. */
    static SiteSpec load(const std::string& path);
};

struct CommonOptions;

/** The site of the single-unit options: one line on port, one unit with
 *  the settings, the data id and the address of the options (--adr over
 *  the settings' protocol.adr). "--adr any" finds the units on the line
 *  instead (listening only). baud 0: the settings' protocol.baud_rate. */
SiteSpec single_unit_site(const CommonOptions& opt, LineRole role, const std::string& port,
                          int baud);

/** A byte number from JSON: 32, "32" or "0x20". Throws BadInput naming key
 *  for anything else, a fraction, a boolean or a number outside 0..255. */
std::uint8_t byte_number(const Json::Value& v, const std::string& key);

}  // namespace tool
