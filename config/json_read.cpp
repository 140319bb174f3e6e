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

bool app_int(const Json::Value& settings, const char* key, int& out)
{
    const Json::Value* app = member(settings, "appSetting");
    if (app == nullptr) return false;
    const Json::Value* v = member(*app, key);
    if (v == nullptr) return false;
    out = to_int(*v);
    return true;
}

void read_has_df(const Json::Value& settings, bool& has_df)
{
    int v = 0;
    if (app_int(settings, "has_df", v)) has_df = v != 0;
}

}  // namespace settings
