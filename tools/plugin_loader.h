// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/api/provider.h"

namespace tool {

/** The plug-in, loaded as a host loads it: dlopen with RTLD_NOW, then
 *  get_providers. Devices it creates must be destroyed before it is. */
class Plugin {
public:
    /** Throws BadInput when the file is missing or cannot be loaded. */
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    /** A new device of the first device provider. */
    std::unique_ptr<SMDSPDevice> create() const;

private:
    void* handle_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
};

/** The plug-in next to the executable if there is one, else the installed
 *  one in ../lib/veldrano/ from the executable's folder, else the one built
 *  with the tool. */
std::string default_plugin_path();

}  // namespace tool
