// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "host/api/host_api.h"

namespace minimal_host {

/** The bytes of the last SendSP call, kept so that a host program can look
 *  at what a plug-in handed over. The only state of this host. */
HOST_API const std::vector<unsigned char>& last_sp();
HOST_API int last_sp_type();

}  // namespace minimal_host
