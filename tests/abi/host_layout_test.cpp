// SPDX-License-Identifier: MIT
// host_layout.h against the declarations the plug-in is built with: this
// file compiles only while its figures are this target's.
#include "host/api/serial_device.h"
#include "host/api/vdevice.h"

#include "host/api/host_layout.h"
