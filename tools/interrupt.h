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

/** SIGHUP asks a run of a site file to read it again (handle_reload(),
 *  for a run with --site only: elsewhere SIGHUP ends the tool as before).
 *  The handler only sets a flag; take_reload() clears it and says whether
 *  it was set, for the loop to apply between its passes. */
void handle_reload();
bool take_reload();

}  // namespace tool
