// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "host/api/host_api.h"

// Settings values are read through their text form (a string unchanged, a
// number as its decimal text, a boolean as "true"/"false"); a value without
// one (an array, an object) makes jsoncpp throw, which passes to the host.
namespace settings {

/** The member under key when obj is an object and the member is present and
 *  not null; nullptr otherwise. Never adds a member. */
const Json::Value* member(const Json::Value& obj, const char* key);

/** The text read as a decimal integer the way atoi does: " 7x" gives 7,
 *  "5.0" gives 5, "true" gives 0; beyond the int range, its nearest end. */
int to_int(const Json::Value& v);

/** The text read as a double the way atof does, rounded to single precision. */
float to_float(const Json::Value& v);

/** appSetting.<key> read with to_int into out; false, leaving out, when
 *  there is none to read. */
bool app_int(const Json::Value& settings, const char* key, int& out);

/** appSetting.has_df into has_df, when there is one: true unless 0. */
void read_has_df(const Json::Value& settings, bool& has_df);

}  // namespace settings
