// SPDX-License-Identifier: MIT
#include "config/json_read.h"

#include <cstdlib>

namespace settings {

const Json::Value* member(const Json::Value& obj, const char* key)
{
    if (!obj.isObject()) return nullptr;
    const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
    return v != nullptr && !v->isNull() ? v : nullptr;
}

int to_int(const Json::Value& v) { return std::atoi(v.asString().c_str()); }

float to_float(const Json::Value& v)
{
    return static_cast<float>(std::atof(v.asString().c_str()));
}

}  // namespace settings
