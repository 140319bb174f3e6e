// SPDX-License-Identifier: MIT
// The options replay, simulate, listen and poll share, declared once.
#pragma once

#include "tools/session.h"

namespace CLI {
class App;
}

namespace tool {

/** The --db help's default where the writers put the history. */
constexpr const char* kDefaultDb = "veldrano-history.db in the working folder";

/** Adds the device's options and the --mqtt… options to a subcommand;
 *  rounds: --rounds too. db_default: what --db's help gives as default. */
void add_device_options(CLI::App* sub, CommonOptions& c, bool rounds, const char* db_default);

/** Adds --baud, over the settings' protocol.baud_rate. */
void add_baud_option(CLI::App* sub, CommonOptions& c);

/** Adds --http, the live page and metrics (listen, poll, simulate). */
void add_http_option(CLI::App* sub, CommonOptions& c);
/** Adds --down-deadline, and the hidden --reopen-first-ms of the tests,
 *  for the commands that serve live lines. */
void add_line_options(CLI::App* sub, CommonOptions& c);

/** After parsing: the names given taken from the folder the tool started
 *  in, the default database in the working folder. */
void resolve_paths(CommonOptions& c);

}  // namespace tool
