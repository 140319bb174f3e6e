// SPDX-License-Identifier: MIT
#pragma once

#include "host/api/serial_device.h"

/** A factory of devices, as a plug-in hands it to the host. */
class HOST_API Provider {
public:
    virtual ~Provider() = default;
};

class HOST_API SMDSPDeviceProvider : public Provider {
public:
    /** A new device, owned by the caller. */
    virtual SMDSPDevice* create() const = 0;
};
