// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>

#include "host/api/host_api.h"

namespace tool {

/** The largest JSON file read_json_file takes. */
constexpr std::size_t kMaxJsonFile = std::size_t{16} << 20;

/** A JSON object read from a file. Throws BadInput naming the file: when it
 *  cannot be read, with the line and column of a syntax error, for a
 *  repeated member, and when the text is not an object. what names the
 *  file's role in the messages ("settings", "scenario"). A file larger
 *  than kMaxJsonFile is refused, and no more than that is held to tell. */
Json::Value read_json_file(const std::string& path, const char* what);

}  // namespace tool
