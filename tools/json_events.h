// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/api/host_api.h"

namespace tool {

/** JSON Lines on one descriptor: one compact object per line, written whole. */
class EventOutput {
public:
    explicit EventOutput(int fd);
    ~EventOutput();
    EventOutput(const EventOutput&) = delete;
    EventOutput& operator=(const EventOutput&) = delete;

    /** Writes the object and an end of line; throws std::system_error when
     *  the descriptor cannot take it. */
    void write(const Json::Value& event);
    /** Writes one line of text and an end of line. */
    void write_line(const std::string& line);
    /** The compact text of a value, without end of line. */
    std::string text(const Json::Value& value) const;

private:
    int fd_;
    std::unique_ptr<Json::StreamWriter> writer_;
};

/** What a unit's RTN says: "normal", "CHKSUM error", …, "device-defined". */
const char* rtn_meaning(int rtn);

/** Lower-case hex of n bytes. */
std::string to_hex(const unsigned char* data, std::size_t n);

/** The fields of a 130-byte unit data record: "hex", "analog" (18 signed
 *  values), "status" (9), "alarms" (35), "params" (33), "stamp" (7 bytes as
 *  hex). A record of another length gets "hex" only. */
Json::Value record_fields(const unsigned char* data, std::size_t n);

/** {"event":"record","data_type":…,"data_id":…, and the record's fields}. */
Json::Value record_event(int data_type, std::int32_t data_id, const unsigned char* data,
                         std::size_t n);

}  // namespace tool
