// SPDX-License-Identifier: MIT
// veldrano-host: a host for the orvane_kel_veldrano plug-in on a capture, a
// simulated site or a real serial line. Events go to standard output as
// JSON Lines; diagnostics, and the plug-in's console lines, to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/commands/commands.h"
#include "tools/console_drain.h"
#include "tools/errors.h"
#include "tools/json_events.h"
#include "tools/log.h"

namespace {

// The parsed subcommand, with standard output and the plug-in's console
// lines where they go.
int run(const tool::Command& cmd, const tool::CommonOptions& common)
{
    // The JSON keeps the original standard output; everything else that is
    // written to descriptor 1 (the plug-in's console lines) goes to stderr.
    const int json_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (json_fd < 0) {
        tool::log_line(tool::LogLevel::kError,
                       std::string("standard output: ") + std::strerror(errno));
        return tool::kExitFailure;
    }
    int log_fd = -1;
    if (!common.plugin_log.empty()) {
        log_fd = ::open(common.plugin_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            tool::log_line(
                tool::LogLevel::kError,
                common.plugin_log + ": cannot write the plug-in's log: " + std::strerror(errno));
            return tool::kExitBadInput;
        }
    }
    tool::ConsoleDrain console(log_fd);
    if (!console.ok()) {
        tool::log_line(tool::LogLevel::kError,
                       std::string("standard output: ") + std::strerror(errno));
        return tool::kExitFailure;
    }
    // Into a pipe, a batch of events is a few blocks: a pipe of 512 KiB
    // takes them with fewer switches to the reader and back. It is half of
    // what an unprivileged process may ask for: an interrupted run whose
    // reader has not read doubles it for its last lines and the summary
    // (EventOutput). Anything but a smaller pipe is left as it is.
    const int pipe_size = ::fcntl(json_fd, F_GETPIPE_SZ);
    if (pipe_size > 0 && pipe_size < (1 << 19)) (void)::fcntl(json_fd, F_SETPIPE_SZ, 1 << 19);
    tool::EventOutput out(json_fd);
    if (cmd.takes_format &&
        (common.format == "text" || (common.format.empty() && ::isatty(json_fd) == 1)))
        out.set_text(true);
    try {
        return cmd.run(out, console);
    } catch (const tool::BadInput& e) {
        console.stop();
        tool::log_line(tool::LogLevel::kError, e.what());
        return tool::kExitBadInput;
    } catch (const std::exception& e) {
        console.stop();
        tool::log_line(tool::LogLevel::kError, e.what());
        return tool::kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{
        "A host for the orvane_kel_veldrano plug-in: replays a capture, runs a "
        "simulated site, listens to or polls a serial line. Events are written to "
        "standard output as JSON Lines.",
        "veldrano-host"};
    app.set_version_flag("--version", "veldrano-host " VELDRANO_VERSION);
    app.require_subcommand(1);
    // A later option overrides an earlier one, for every option that takes
    // one value, so that scripts can put defaults before the arguments they
    // pass on. The subcommands take the default from app as they are made.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    tool::CommonOptions common;  // the options replay, simulate, listen and poll share
    const tool::Command commands[] = {
        tool::add_replay(app, common), tool::add_simulate(app, common),
        tool::add_listen(app, common), tool::add_poll(app, common),
        tool::add_history(app),        tool::add_check(app)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        // One line, as for every other bad input.
        tool::log_line(tool::LogLevel::kError,
                       std::string(e.what()) + " (--help lists the options)");
        return tool::kExitBadInput;
    }
    for (const tool::Command& cmd : commands)
        if (cmd.sub->parsed()) return run(cmd, common);
    return tool::kExitFailure;  // not reached: one subcommand is required
}
