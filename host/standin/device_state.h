// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>

#include "host/api/serial_device.h"

class DeviceServices;

namespace standin {

class Line;

/** What the stand-in keeps of one device. It lives here, outside the device
 *  object, because a real host's device classes carry nothing of ours: the
 *  plug-in's objects have the layout of the declared interface alone. */
struct DeviceState {
    DeviceServices* services = nullptr;  // never null once made
    Line* line = nullptr;                // the line the device was put on
    std::unique_ptr<Line> own_line;      // made when the device is on no line
    std::uint8_t ver = 0x20;
    std::uint8_t adr = 0x01;
    bool any_adr = false;    // settings "adr": "any": take every address
    bool drop_echo = false;  // drop the local echo of a sent frame
};

/** The state of dev, made with the defaults on first use. Safe on any
 *  thread; the reference stays valid until dev is destroyed. */
HOST_API DeviceState& state_of(const SMDVDevice& dev);
/** Drops the state of a device being destroyed. */
void forget(const SMDVDevice& dev);
/** The line of dev: the one it was put on, else one of its own. */
HOST_API Line& line_of(PMBusProtocol& dev);

}  // namespace standin
