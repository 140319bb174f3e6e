// SPDX-License-Identifier: MIT
#include "config/json_read.h"

#include <climits>
#include <cstdlib>

namespace settings {

const Json::Value* member(const Json::Value& obj, const char* key)
{
    if (!obj.isObject()) return nullptr;
    const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
    return v != nullptr && !v->isNull() ? v : nullptr;
}

int to_int(const Json::Value& v)
{
    // atoi without its undefined overflow: a number beyond the int range is
    // held at its end, as atoi does where long is 32 bits wide (the target).
    const long n = std::strtol(v.asString().c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

float to_float(const Json::Value& v)
{
    return static_cast<float>(std::atof(v.asString().c_str()));
}

}  // namespace settings
