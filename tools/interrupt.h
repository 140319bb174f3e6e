// SPDX-License-Identifier: MIT
#pragma once

namespace tool {

/** Set by SIGINT and SIGTERM once handle_interrupts() ran. */
bool interrupted();
void handle_interrupts();

}  // namespace tool
