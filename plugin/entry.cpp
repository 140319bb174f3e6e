// SPDX-License-Identifier: MIT
#include "plugin/provider.h"

#include "device/listener.h"

// Creates the plug-in's devices: get_providers hands out a provider, and each create call on it
// allocates a separate listener.
SMDSPDevice* Orvane_Kel_VELDRANOProvider::create() const
{
    return new Orvane_Kel_VELDRANO();
}

std::vector<std::shared_ptr<Provider>> get_providers()
{
    std::vector<std::shared_ptr<Provider>> providers;
    providers.push_back(std::make_shared<Orvane_Kel_VELDRANOProvider>());
    return providers;
}
