// SPDX-License-Identifier: MIT
#include "config/settings_file.h"

#include <unistd.h>

#include <iostream>
#include <utility>

namespace settings {

// Works out which settings file a device uses: one function builds the candidate paths, the next
// takes the first that exists, and the last adds the console lines. The paths are relative, so the
// result depends on the working directory.
std::vector<std::string> settings_file_names(std::uint32_t data_id, const std::string& device_type)
{
    const std::string id = std::to_string(data_id);
    std::vector<std::string> names;
    names.reserve(8);
    // The outer loop ranks highest: ./ini/<device type>.ini comes before ./ini/orvane/<data
    // id>.yaml.
    for (const char* dir : {"./ini/", "./ini/orvane/"})
        for (const std::string* name : {&id, &device_type})
            for (const char* ext : {".yaml", ".ini"}) names.push_back(dir + *name + ext);
    return names;
}

std::string first_settings_file(std::uint32_t data_id, const std::string& device_type)
{
    // F_OK asks only whether the name exists, not whether it can be read.
    for (std::string& path : settings_file_names(data_id, device_type))
        if (::access(path.c_str(), F_OK) == 0) return std::move(path);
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
