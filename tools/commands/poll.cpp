// SPDX-License-Identifier: MIT
// The polling driver as master of a line. The plug-in's provider makes only
// listeners, so the driver's classes are built into the tool for this.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/veldrano.h"
#include "host/standin/device_state.h"
#include "host/standin/line.h"
#include "host/standin/history_store.h"
#include "host/standin/serial_port.h"
#include "tools/commands/commands.h"
#include "tools/errors.h"
#include "tools/json_events.h"
#include "tools/session.h"
#include "tools/site_services.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

/** The polling driver, its answers counted: an answer ends the wait. */
class PollingUnit : public VELDRANO {
public:
    explicit PollingUnit(SiteServices& s) : site(s) {}
    int process_payload() override
    {
        ++answers;
        site.line.awaiting = false;
        return VELDRANO::process_payload();
    }
    SiteServices& site;
    unsigned answers = 0;
};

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

struct Request {
    int code;
    std::string input;
    const char* what;
};

}  // namespace

int run_poll(const CommonOptions& opt, const PollOptions& p, EventOutput& out)
{
    Json::Value settings = load_settings(opt.settings);
    apply_adr(settings, opt.adr);
    enter_workdir(opt.workdir);

    SiteServices services(out, opt.points == "all");
    services.answer_timeout = std::chrono::milliseconds(p.answer_timeout_ms);
    PollingUnit dev(services);
    dev.data_id = opt.data_id;
    attach(dev, services);
    init_device(dev, settings, opt.settings);
    // RS-485 adapters echo what the master sends.
    if (!settings["protocol"]["drop_echo"].isBool()) standin::state_of(dev).drop_echo = true;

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

    const std::unique_ptr<HistoryStore> history = open_history(opt);
    services.set_history(history.get());
    SerialPort port;
    try {
        port.open(p.port, baud_of(settings, opt.baud, dev.baud_rate));
    } catch (const std::exception& e) {
        throw BadInput(e.what());
    }
    services.set_port(&port);
    handle_interrupts();

    unsigned char buf[1024];
    bool failed = false;
    const auto pump = [&](int wait_ms) {
        const std::size_t n = port.read(buf, sizeof buf, wait_ms);
        if (n > 0) dev.process(buf, static_cast<unsigned int>(n));
        if (n == 0 && port.hung_up()) throw std::runtime_error(p.port + ": the line hung up");
        if (!services.port_error().empty()) throw std::runtime_error(services.port_error());
        if (services.line.awaiting && Clock::now() >= services.line.deadline) {
            services.line.awaiting = false;
            ++services.line.retries;
            dev.process_error();
        }
    };
    const auto wait_ms = [&](Clock::time_point until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        return static_cast<int>(std::max<long long>(0, std::min<long long>(left + 1, 100)));
    };
    const auto control = [&](int code, const std::string& input) {
        std::int32_t value = 0;
        int written = 0;
        const int result = dev.DeviceIoControl(code, input.data(), static_cast<int>(input.size()),
                                               &value, sizeof value, written);
        Json::Value e(Json::objectValue);
        e["event"] = "control";
        e["code"] = code;
        e["result"] = result;
        e["out"] = written >= 4 ? Json::Value(value) : Json::Value();
        services.emit(e);
        return result;
    };

    for (const Request& r : requests) {
        const unsigned before = dev.answers;
        services.line.awaiting = false;
        control(r.code, r.input);
        const bool sent = services.line.awaiting;
        while (services.line.awaiting && !interrupted()) pump(wait_ms(services.line.deadline));
        if (sent && dev.answers == before) {
            std::cerr << "veldrano-host: " << p.port << ": no answer to the " << r.what
                      << " request" << std::endl;
            failed = true;
        }
        control(r.code + 1, {});
    }

    const long long target = opt.rounds >= 0 ? opt.rounds : (requests.empty() ? -1 : 0);
    const auto period = std::chrono::milliseconds(p.period_ms);
    const auto round_timeout = std::chrono::seconds(p.timeout_s);
    Clock::time_point next_cycle = Clock::now();
    Clock::time_point last_round = Clock::now();
    std::uint64_t rounds = services.rounds();
    const bool progress = show_progress();
    while (!interrupted() && (target < 0 || services.rounds() < std::uint64_t(target))) {
        const auto now = Clock::now();
        if (!services.line.awaiting && now >= next_cycle) {
            dev.RefreshStatus();
            next_cycle = now + period;
        }
        pump(wait_ms(services.line.awaiting ? services.line.deadline : next_cycle));
        if (services.rounds() != rounds) {
            rounds = services.rounds();
            last_round = Clock::now();
            if (progress) std::cerr << "\rpoll: " << rounds << " records" << std::flush;
        } else if (Clock::now() - last_round > round_timeout) {
            if (progress && rounds > 0) std::cerr << std::endl;
            std::cerr << "veldrano-host: " << p.port << ": no complete round in " << p.timeout_s
                      << " s" << std::endl;
            failed = true;
            break;
        }
    }
    if (progress && rounds > 0) std::cerr << std::endl;
    services.emit(summary_event(standin::line_of(dev).stats(), services.rounds()));
    if (interrupted()) return kExitInterrupted;
    return failed || services.history_failed() ? kExitFailure : kExitOk;
}

}  // namespace tool
