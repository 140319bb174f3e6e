// SPDX-License-Identifier: MIT
// A simulated site: master and unit speak on one pseudo-terminal pair;
// whatever either puts on the line is copied to a second pair, whose far end
// the listener reads through its serial port, as a tap on an RS-485 bus.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>

#include "host/standin/device_state.h"
#include "host/standin/serial_port.h"
#include "tools/commands/commands.h"
#include "tools/errors.h"
#include "tools/listener_session.h"
#include "tools/pty_pair.h"
#include "tools/sim_master.h"
#include "tools/sim_unit.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

bool has_df_of(const Json::Value& settings)
{
    const Json::Value& app = settings["appSetting"];
    if (!app.isObject() || app["has_df"].isNull() || app["has_df"].isArray() ||
        app["has_df"].isObject())
        return false;
    return std::atoi(app["has_df"].asString().c_str()) != 0;
}

// A byte number of the settings' protocol object, as the host reads it.
std::uint8_t protocol_byte(const Json::Value& settings, const char* key, std::uint8_t fallback)
{
    const Json::Value& v = settings["protocol"][key];
    try {
        if (v.isIntegral() && v.asLargestUInt() <= 0xFF)
            return static_cast<std::uint8_t>(v.asUInt());
        if (v.isString() && v.asString() != "any") {
            const unsigned long n = std::stoul(v.asString(), nullptr, 0);
            if (n <= 0xFF) return static_cast<std::uint8_t>(n);
        }
    } catch (const std::exception&) {
    }
    return fallback;
}

// The polling driver as master of a line whose far end is the simulated
// unit, answering 0x42 in the driver's layout.
int simulate_driver(const CommonOptions& opt, UnitScenario scenario, std::uint32_t seed,
                    int interval_ms, EventOutput& out)
{
    Json::Value settings = load_settings(opt.settings);
    apply_adr(settings, opt.adr);
    if (has_df_of(settings)) scenario.has_df = true;
    PtyPair line;
    SimUnit unit(std::move(scenario), AnalogLayout::kPoller, protocol_byte(settings, "ver", 0x20),
                 protocol_byte(settings, "adr", 0x01), seed);
    std::atomic<bool> stop{false};
    std::thread server([&] { serve_unit(line.master(), unit, stop); });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join()
        {
            stop = true;
            t.join();
        }
    } join{stop, server};
    PollOptions poll;
    poll.port = line.slave_path();
    poll.period_ms = std::max(interval_ms, 50);
    return run_poll(opt, poll, out);
}

int ms_until(Clock::time_point now, Clock::time_point t)
{
    if (t <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 100));
}

}  // namespace

int run_simulate(const CommonOptions& opt, const SimulateOptions& simopt, EventOutput& out)
{
    UnitScenario scenario =
        simopt.scenario.empty() ? UnitScenario() : UnitScenario::load(simopt.scenario);
    if (simopt.driver)
        return simulate_driver(opt, std::move(scenario), simopt.seed, simopt.interval_ms, out);
    ListenerSession session(opt, out);
    std::ofstream capture;
    if (!simopt.capture.empty()) {
        capture.open(simopt.capture, std::ios::binary | std::ios::trunc);
        if (!capture) throw BadInput(simopt.capture + ": cannot write the capture");
    }
    PMBusProtocol& listener = session.listener();
    if (has_df_of(session.settings())) scenario.has_df = true;

    const std::uint8_t ver = standin::state_of(listener).ver;
    const std::uint8_t adr = standin::state_of(listener).adr;
    SimUnit unit(scenario, AnalogLayout::kListener, ver, adr, simopt.seed);
    SimMaster master(scenario, ver, adr, std::chrono::milliseconds(500));

    PtyPair line;  // master and unit
    PtyPair tap;   // the listener's copy of the line
    SerialPort unit_port;
    unit_port.open(line.slave_path(), 9600);
    SerialPort listener_port;
    listener_port.open(tap.slave_path(), baud_of(session.settings(), opt.baud, listener.baud_rate));

    handle_interrupts();
    const bool progress = show_progress();
    const auto limit = opt.rounds;
    const auto done = [&] {
        return interrupted() || (limit >= 0 && session.services().rounds() >= std::uint64_t(limit));
    };
    unsigned char buf[1024];

    const auto drain_tap = [&](int wait_ms) {
        const std::size_t n = listener_port.read(buf, sizeof buf, wait_ms);
        if (n > 0) session.line().receive(buf, n);
        return n;
    };
    // Every byte on the line reaches the listener; while its input is
    // full, it reads before more is written.
    const auto on_line = [&](const unsigned char* data, std::size_t n) {
        if (capture.is_open())
            capture.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
        std::size_t sent = 0;
        while (sent < n) {
            const ssize_t w = ::write(tap.master(), data + sent, n - sent);
            if (w > 0) {
                sent += static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "tap");
            } else {
                drain_tap(10);
            }
        }
    };

    Clock::time_point next_send = Clock::now();
    std::uint64_t shown = 0;
    while (!done()) {
        auto now = Clock::now();
        if (!master.awaiting() && now >= next_send) {
            const SimMaster::Step step = master.next(now);
            write_all(line.master(), step.bytes.data(), step.bytes.size());
            on_line(step.bytes.data(), step.bytes.size());
            if (step.ends_cycle && simopt.interval_ms > 0)
                next_send = now + std::chrono::milliseconds(simopt.interval_ms);
        }
        now = Clock::now();
        const int wait =
            master.awaiting() ? ms_until(now, master.deadline()) : ms_until(now, next_send);
        pollfd fds[3] = {{unit_port.fd(), POLLIN, 0},
                         {line.master(), POLLIN, 0},
                         {listener_port.fd(), POLLIN, 0}};
        if (::poll(fds, 3, wait) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        if ((fds[0].revents & POLLIN) != 0) {
            const std::size_t n = unit_port.read(buf, sizeof buf, 0);
            unit.feed(buf, n, [&](const std::vector<unsigned char>& a) {
                unit_port.write(a.data(), a.size());
            });
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const ssize_t n = ::read(line.master(), buf, sizeof buf);
            if (n > 0) {
                const auto len = static_cast<std::size_t>(n);
                std::vector<unsigned char> heard(buf, buf + len);
                on_line(heard.data(), len);
                master.feed(heard.data(), len);
            }
        }
        if ((fds[2].revents & POLLIN) != 0) drain_tap(0);
        master.check_timeout(Clock::now());
        if (progress && session.services().rounds() != shown) {
            shown = session.services().rounds();
            std::cerr << "\rsimulate: " << shown << " records" << std::flush;
        }
    }
    if (shown > 0) std::cerr << std::endl;
    int status = session.finish();
    if (capture.is_open()) {
        capture.close();
        if (!capture) {
            std::cerr << "veldrano-host: " << simopt.capture << ": cannot write the capture"
                      << std::endl;
            status = kExitFailure;
        }
    }
    return interrupted() ? kExitInterrupted : status;
}

}  // namespace tool
