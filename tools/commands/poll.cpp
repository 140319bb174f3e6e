// SPDX-License-Identifier: MIT
// The polling driver as master of its lines, with control requests put
// between the exchanges of the line.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "device/control_codes.h"
#include "device/veldrano.h"
#include "tools/commands/commands.h"
#include "tools/commands/common_options.h"
#include "tools/device_control.h"
#include "tools/errors.h"
#include "tools/interrupt.h"
#include "tools/json_events.h"
#include "tools/site_session.h"
#include "tools/text.h"

namespace tool {

namespace {

// Polls units as the master of their lines and slips the control requests asked for in between.
// The subcommand fills a PollOptions; run_poll turns it into a site, opens a session on it, queues
// the requests of every polled unit and then steps the session until it ends, the requests are
// done or no round completes in time. The answers arrive through callbacks that share two locals
// of run_poll, the count of open requests and the failure flag, and these decide when the loop
// stops and which exit status results.
std::vector<ControlRequest> requests_for(const PollOptions& p, const VELDRANO& dev)
{
    std::vector<ControlRequest> requests;
    if (!p.set_time.empty()) requests.push_back(set_time_request(p.set_time, "--set-time"));
    if (p.set_param) requests.push_back(set_param_request(p.param));
    // The request depends on the unit's b_mode_, which is why the list is built per device and not
    // once for the run. The option's check admits only "on" and "off", so anything but "on" means
    // off here.
    if (!p.power.empty()) requests.push_back(power_request(p.power == "on", dev.b_mode_));
    return requests;
}

}  // namespace

int run_poll(const CommonOptions& opt, const PollOptions& p, EventOutput& out)
{
    SiteSpec site;
    if (p.site.empty()) {
        // For a single port the timing comes from the command line and is put on the one line made
        // here; with a site file it is the file that describes the lines, and these three options
        // are not applied.
        site = single_unit_site(opt, LineRole::kPoll, p.port, 0);
        LineSpec& l = site.lines.front();
        l.answer_timeout_ms = p.answer_timeout_ms;
        l.period_ms = p.period_ms;
        l.pause_ms = p.pause_ms;
    } else {
        site = SiteSpec::load(p.site);
    }
    // Called only for its refusal: the result is dropped, and requests_for builds the request
    // again for each unit.
    if (!p.set_time.empty())
        time_request(p.set_time, "--set-time");  // bad input before any port opens
    // With requests and no --rounds, the run ends once they are answered.
    const bool has_requests = !p.set_time.empty() || p.set_param || !p.power.empty();
    // The target steers the loop below. --rounds 5 gives 5; no --rounds but --set-time gives 0,
    // which means stop when no request is open; neither gives -1, which means run on.
    const long long target = opt.rounds >= 0 ? opt.rounds : (has_requests ? 0 : -1);
    CommonOptions run_opt = opt;
    // The session gets a positive count or -1, so a target of 0 is handled by the loop alone. With
    // --rounds 0 and no request, the run ends after the first step.
    run_opt.rounds = target > 0 ? target : -1;
    // A site's lines are reopened after a fault; a single --port is not.
    run_opt.reopen = !p.site.empty();
    if (!p.site.empty()) handle_reload();  // a SIGHUP reads the site file again
    SiteSession session(site, run_opt, out, open_port);
    session.set_site_file(p.site);
    session.set_explain(target != 0);
    handle_interrupts();

    bool failed = false;
    std::size_t pending = 0;
    for (PMBusProtocol* proto : session.devices()) {
        standin::LineMaster* polled = session.master_of(*proto);
        if (polled == nullptr) continue;  // a tap sends no requests
        // The cast to a reference throws std::bad_cast if a device is of another type, rather than
        // giving null.
        auto& dev = dynamic_cast<VELDRANO&>(*proto);
        for (const ControlRequest& r : requests_for(p, dev)) {
            // Counted before carry_out, so that a callback run at once would not take the unsigned
            // count below zero.
            ++pending;
            // The callback may run after this list of requests is gone, so it gets copies of the
            // id and of the pointer what, while failed and pending are shared by reference. The
            // text behind what has to outlive the list.
            const std::int32_t data_id = dev.data_id;
            const char* what = r.what;
            session.carry_out(
                dev, r, [&, data_id, what](const ControlEvent&, const ControlEvent& e) {
                    if (!e.answered) {
                        tell("data id " + std::to_string(data_id) + ": no answer to the " + what +
                                 " request",
                             LogLevel::kError);
                        // Failures are only noted here; the polling goes on, and the other
                        // requests still get their turn.
                        failed = true;
                    } else if (const int rtn = e.rtn; rtn != 0) {
                        char hex[8];
                        // The mask keeps the low byte, so two digits are enough even for a
                        // negative code: 4 prints as 0x04 and -1 as 0xFF.
                        std::snprintf(hex, sizeof hex, "0x%02X",
                                      static_cast<unsigned>(rtn) & 0xFFu);
                        tell("data id " + std::to_string(data_id) + ": the unit refused the " +
                                 what + " request: RTN " + hex + " (" + rtn_meaning(rtn) + ")",
                             LogLevel::kError);
                        failed = true;
                    }
                    // Reached after success, refusal and silence alike, so pending counts the
                    // requests without an outcome, not those that failed.
                    --pending;
                });
        }
    }

    using Clock = std::chrono::steady_clock;
    const auto round_timeout = std::chrono::seconds(p.timeout_s);
    auto last_round = Clock::now();
    // Only a change of this number matters below: two records completed in one step restart the
    // time-out once, like a single one.
    std::uint64_t rounds = session.services().rounds();
    // A progress line on the terminal the events go to would run into them.
    const bool progress = show_progress() && !out.is_terminal();
    while (session.step(200)) {
        // Tested after a step, so even a run with nothing to ask makes one step before it ends.
        if (target == 0 && pending == 0) break;
        // No line to take a round from: the deadline of the lines is
        // --down-deadline, not this.
        if (session.every_line_down()) last_round = Clock::now();
        if (session.services().rounds() != rounds) {
            rounds = session.services().rounds();
            last_round = Clock::now();
            if (progress) std::cerr << "\rpoll: " << rounds << " records" << std::flush;
        } else if (target != 0 && Clock::now() - last_round > round_timeout) {
            // The time-out does not apply when only requests are awaited, since such a run need
            // not complete a round. With --timeout 10, the first step that ends more than 10 s
            // after the last round without a new one fails the run. The line break keeps the
            // message off the progress line.
            if (progress && rounds > 0) std::cerr << std::endl;
            tell("no complete round in " + std::to_string(p.timeout_s) + " s", LogLevel::kError);
            failed = true;
            break;
        }
    }
    if (progress && rounds > 0) std::cerr << std::endl;
    const int status = session.finish();
    // Requests left open by an interrupt make the run a failure, even if the session itself
    // finished well.
    if (pending > 0 && interrupted()) {
        tell(std::to_string(pending) + " control requests not carried out: the run was stopped",
             LogLevel::kWarning);
        failed = true;
    }
    // A failure noted in the loop or by a callback takes precedence over the session's own status.
    return exit_status(failed ? kExitFailure : status);
}

Command add_poll(CLI::App& app, CommonOptions& common)
{
    auto poll = std::make_shared<PollOptions>();
    auto* sub = app.add_subcommand(
        "poll", "poll the unit on a serial port, or every line of a site, as master");
    auto* port = sub->add_option("--port", poll->port, "the serial port");
    sub->add_option("--site", poll->site, "a site file: its lines and units (README: Sites)")
        ->excludes(port);
    add_device_options(sub, common, true, kDefaultDb);
    add_http_option(sub, common);
    add_baud_option(sub, common);
    add_line_options(sub, common);
    sub->add_option("--set-time", poll->set_time,
                    "set the unit's clock: now or "
                    "YYYY-MM-DDTHH:MM:SS");
    auto* param = sub->add_option("--set-param", poll->param, "set parameter 0x86 to N")
                      ->check(CLI::Range(control::kSetPointMin, control::kSetPointMax));
    sub->add_option("--power", poll->power, "switch the unit on or off")
        ->check(CLI::IsMember({"on", "off"}));
    sub->add_option("--period", poll->period_ms, "poll cycle, ms")
        ->check(CLI::Range(10, 3600000))
        ->capture_default_str();
    sub->add_option("--answer-timeout", poll->answer_timeout_ms,
                    "answer time-out, ms (default: the longest answer's time on the wire and "
                    "300 ms, at least 500: 500 at 9600 baud, 1,083 at 1200)")
        ->check(CLI::Range(10, 60000));
    sub->add_option("--pause", poll->pause_ms,
                    "pause after an answer before the next request, ms (default: 200 at 9600 "
                    "baud, scaled with the baud rate)")
        ->check(CLI::Range(0, 60000));
    sub->add_option("--timeout", poll->timeout_s,
                    "fail when no round completes for this many seconds")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    return {sub, true, [&common, poll, param](EventOutput& out, ConsoleDrain&) {
                poll->set_param = param->count() > 0;
                resolve_paths(common);
                if (poll->port.empty() && poll->site.empty())
                    throw BadInput("poll: --port or --site is needed");
                poll->site = absolute_path(poll->site);
                return run_poll(common, *poll, out);
            }};
}

}  // namespace tool
