// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <vector>

#include "host/api/provider.h"

/** The plug-in's one provider: it creates passive listeners. */
class Orvane_Kel_VELDRANOProvider : public SMDSPDeviceProvider {
public:
    /** A new listener, owned by the caller, who destroys it through its
     *  virtual destructor. */
    SMDSPDevice* create() const override;
};

#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
/** The plug-in's entry point, exported unmangled: a new vector holding one
 *  new provider. */
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
#ifdef __clang__
#pragma clang diagnostic pop
#endif
