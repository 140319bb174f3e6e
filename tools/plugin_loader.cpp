// SPDX-License-Identifier: MIT
#include "tools/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "tools/errors.h"

#ifndef VELDRANO_PLUGIN_BUILD_PATH
#error "the build gives the plug-in it makes as VELDRANO_PLUGIN_BUILD_PATH"
#endif

namespace tool {

namespace {
using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();
}  // namespace

// Loads the library, looks up get_providers by name and keeps the providers it returns for create
// to search. The path is checked first so that a missing file gets its own message instead of the
// loader's.
Plugin::Plugin(const std::string& path)
{
    if (::access(path.c_str(), F_OK) != 0) throw BadInput(path + ": plug-in not found");
    // RTLD_NOW resolves the plug-in's undefined symbols here, so a missing one fails the load and
    // not a later call. RTLD_LOCAL keeps its symbols out of lookups by libraries loaded
    // afterwards.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw BadInput(path + ": cannot load the plug-in: " + ::dlerror());
    auto get = reinterpret_cast<GetProviders>(::dlsym(handle_, "get_providers"));
    if (get == nullptr) {
        ::dlclose(handle_);
        throw BadInput(path + ": not a device plug-in (no get_providers)");
    }
    providers_ = get();
}

Plugin::~Plugin()
{
    // The providers' code lives in the library: they go before it is unloaded.
    providers_.clear();
    ::dlclose(handle_);
}

std::unique_ptr<SMDSPDevice> Plugin::create() const
{
    for (const auto& p : providers_) {
        // Providers of another type give null from the cast and are passed over; the first match
        // is used.
        if (const auto* sp = dynamic_cast<const SMDSPDeviceProvider*>(p.get()))
            return std::unique_ptr<SMDSPDevice>(sp->create());
    }
    throw BadInput("the plug-in offers no serial device provider");
}

std::string default_plugin_path()
{
    char exe[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the length n.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<std::size_t>(n));
        // The slash stays: "/usr/bin/x" becomes "/usr/bin/". Of the two parent_path calls below,
        // the first only drops that slash and the second gives "/usr".
        dir.erase(dir.find_last_of('/') + 1);
        // The file name the build gives the plug-in, wherever it is installed.
        const std::string name =
            std::filesystem::path(VELDRANO_PLUGIN_BUILD_PATH).filename().string();
        const std::string beside = dir + name;
        if (::access(beside.c_str(), F_OK) == 0) return beside;
        // Installed: PREFIX/bin/veldrano-host and PREFIX/lib/veldrano/.
        const std::string installed =
            (std::filesystem::path(dir).parent_path().parent_path() / "lib/veldrano" / name)
                .string();
        if (::access(installed.c_str(), F_OK) == 0) return installed;
    }
    return VELDRANO_PLUGIN_BUILD_PATH;
}

}  // namespace tool
