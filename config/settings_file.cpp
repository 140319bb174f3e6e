// SPDX-License-Identifier: MIT
#include "config/settings_file.h"

#include <unistd.h>

#include <iostream>

namespace settings {

std::string first_settings_file(std::uint32_t data_id, const std::string& device_type)
{
    const std::string id = std::to_string(data_id);
    // General folder before the sub-folder, data id before device type,
    // .yaml before .ini of the same name.
    for (const char* dir : {"./ini/", "./ini/orvane/"}) {
        for (const std::string* name : {&id, &device_type}) {
            for (const char* ext : {".yaml", ".ini"}) {
                std::string path = dir + *name + ext;
                if (::access(path.c_str(), F_OK) == 0) return path;
            }
        }
    }
    return {};
}

std::string find_settings_file(std::uint32_t data_id, const std::string& device_type)
{
    std::string path = first_settings_file(data_id, device_type);
    if (path.empty())
        std::cout << "data_id:" << data_id << " model:" << device_type << " b ini not found"
                  << std::endl;
    std::cout << "parse ini/yaml filename:" << path << std::endl;
    return path;
}

}  // namespace settings
