// SPDX-License-Identifier: MIT
#pragma once

namespace tool {

/** Set by SIGINT and SIGTERM once handle_interrupts() ran: the run ends,
 *  with its summary and history. */
bool interrupted();
void handle_interrupts();

/** A run's exit status: 130 (kExitInterrupted) when SIGINT ended it, else
 *  status: SIGTERM is the ordinary way a service is stopped, and a run it
 *  ended exits as its work went. */
int exit_status(int status);

}  // namespace tool
