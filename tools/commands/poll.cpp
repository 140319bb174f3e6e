// SPDX-License-Identifier: MIT
// The polling driver as master of its lines, with control requests put
// between the exchanges of the line.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/veldrano.h"
#include "tools/commands/commands.h"
#include "tools/errors.h"
#include "tools/json_events.h"
#include "tools/site_session.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

/** The 7 bytes of the 0x4E request: year (high, low), month, day, hour,
 *  minute, second. */
std::string time_request(const std::string& when)
{
    boost::posix_time::ptime t;
    if (when == "now") {
        t = boost::posix_time::second_clock::local_time();
    } else {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        char tail = 0;
        if (std::sscanf(when.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s,
                        &tail) != 6 ||
            h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
            throw BadInput("--set-time: not now or YYYY-MM-DDTHH:MM:SS: " + when);
        try {
            t = boost::posix_time::ptime(boost::gregorian::date(static_cast<unsigned short>(y),
                                                                static_cast<unsigned short>(mo),
                                                                static_cast<unsigned short>(d)),
                                         boost::posix_time::hours(h) +
                                             boost::posix_time::minutes(mi) +
                                             boost::posix_time::seconds(s));
        } catch (const std::exception&) {
            throw BadInput("--set-time: no such date: " + when);
        }
    }
    const ttime stamp = get_ttime(t);
    return std::string(stamp.begin(), stamp.end());
}

std::string rtn_text(int rtn)
{
    char t[8];
    std::snprintf(t, sizeof t, "0x%02X", static_cast<unsigned>(rtn) & 0xFFu);
    return t;
}

struct Request {
    int code;
    std::string input;
    const char* what;
};

std::vector<Request> requests_for(const PollOptions& p, const VELDRANO& dev, EventOutput& out)
{
    std::vector<Request> requests;
    if (!p.set_time.empty()) requests.push_back({300, time_request(p.set_time), "set time"});
    if (p.set_param) {
        Json::Value r(Json::objectValue);
        r["signal_id"] = "6016A2101001";
        r["SetValue"] = p.param;
        requests.push_back({310, out.text(r), "set parameter"});
    }
    if (!p.power.empty()) {
        const bool on = p.power == "on";
        if (dev.b_mode_ == 2) {
            Json::Value r(Json::objectValue);
            r["signal_id"] = on ? "140800280010" : "140800300010";
            requests.push_back({320, out.text(r), "remote control"});
        } else {
            requests.push_back({320, on ? "601500201001" : "601500200001", "remote control"});
        }
    }
    return requests;
}

}  // namespace

int run_poll(const CommonOptions& opt, const PollOptions& p, EventOutput& out)
{
    SiteSpec site;
    if (p.site.empty()) {
        site = single_unit_site(opt, LineRole::kPoll, p.port, 0);
        LineSpec& l = site.lines.front();
        l.answer_timeout_ms = p.answer_timeout_ms;
        l.period_ms = p.period_ms;
        l.pause_ms = p.pause_ms;
    } else {
        site = SiteSpec::load(p.site);
        for (const LineSpec& l : site.lines)
            if (l.role != LineRole::kPoll)
                throw BadInput(p.site + ": " + l.name + ": a line to listen to; use listen --site");
    }
    if (!p.set_time.empty()) time_request(p.set_time);  // bad input before any port opens
    // With requests and no --rounds, the run ends once they are answered.
    const bool has_requests = !p.set_time.empty() || p.set_param || !p.power.empty();
    const long long target = opt.rounds >= 0 ? opt.rounds : (has_requests ? 0 : -1);
    CommonOptions run_opt = opt;
    run_opt.rounds = target > 0 ? target : -1;
    SiteSession session(site, run_opt, out, open_port);
    session.set_explain(target != 0);
    handle_interrupts();

    bool failed = false;
    std::size_t pending = 0;
    for (PMBusProtocol* proto : session.devices()) {
        auto& dev = dynamic_cast<VELDRANO&>(*proto);
        standin::LineMaster& master = *session.master_of(dev);
        for (const Request& r : requests_for(p, dev, out)) {
            ++pending;
            auto exchanges = std::make_shared<std::uint64_t>(0);
            const auto control = [&session, &dev](int code, const std::string& input) {
                std::int32_t value = 0;
                int written = 0;
                const int result =
                    dev.DeviceIoControl(code, input.data(), static_cast<int>(input.size()), &value,
                                        sizeof value, written);
                Json::Value e(Json::objectValue);
                e["event"] = "control";
                e["code"] = code;
                e["result"] = result;
                e["out"] = written >= 4 ? Json::Value(value) : Json::Value();
                e["data_id"] = dev.data_id;
                return e;
            };
            // The request, and once its exchange is over, the read-back with
            // the unit's answer.
            session.between_exchanges(dev, [&, r, control, exchanges] {
                *exchanges = master.answered(dev);
                session.services().emit(control(r.code, r.input));
            });
            session.between_exchanges(dev, [&, r, control, exchanges] {
                Json::Value e = control(r.code + 1, {});
                const bool answered = master.answered(dev) > *exchanges;
                if (answered) {
                    const int rtn = master.last_rtn(dev);
                    e["rtn"] = rtn;
                    e["rtn_text"] = rtn_meaning(rtn);
                    if (rtn != 0) {
                        tell("data id " + std::to_string(dev.data_id) + ": the unit refused the " +
                             r.what + " request: RTN " + rtn_text(rtn) + " (" + rtn_meaning(rtn) +
                             ")");
                        failed = true;
                    }
                } else {
                    e["rtn"] = Json::Value();
                    tell("data id " + std::to_string(dev.data_id) + ": no answer to the " + r.what +
                         " request");
                    failed = true;
                }
                session.services().emit(e);
                --pending;
            });
        }
    }

    using Clock = std::chrono::steady_clock;
    const auto round_timeout = std::chrono::seconds(p.timeout_s);
    auto last_round = Clock::now();
    std::uint64_t rounds = session.services().rounds();
    const bool progress = show_progress();
    while (session.step(200)) {
        if (target == 0 && pending == 0) break;
        if (session.services().rounds() != rounds) {
            rounds = session.services().rounds();
            last_round = Clock::now();
            if (progress) std::cerr << "\rpoll: " << rounds << " records" << std::flush;
        } else if (target != 0 && Clock::now() - last_round > round_timeout) {
            if (progress && rounds > 0) std::cerr << std::endl;
            std::cerr << "veldrano-host: no complete round in " << p.timeout_s << " s" << std::endl;
            failed = true;
            break;
        }
    }
    if (progress && rounds > 0) std::cerr << std::endl;
    const int status = session.finish();
    if (interrupted()) return kExitInterrupted;
    return failed ? kExitFailure : status;
}

}  // namespace tool
