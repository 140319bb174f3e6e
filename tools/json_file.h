// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "host/api/host_api.h"

namespace tool {

/** A JSON object read from a file. Throws BadInput naming the file: when it
 *  cannot be read, with the line and column of a syntax error, for a
 *  repeated member, and when the text is not an object. what names the
 *  file's role in the messages ("settings", "scenario"). */
Json::Value read_json_file(const std::string& path, const char* what);

}  // namespace tool
