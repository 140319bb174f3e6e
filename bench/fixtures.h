// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/listener.h"
#include "host/standin/frame.h"
#include "host/standin/services.h"
#include "round/clock.h"
#include "round/settable_clock.h"
#include "support/frames.h"
#include "tools/unit_answers.h"

#ifdef VELDRANO_COUNT_ALLOCS
#include "alloc_counter.h"
#define VELDRANO_SINK() const alloc::SinkScope sink_scope_
#else
#define VELDRANO_SINK() (void)0
#endif

namespace bench {

/** Host services that do nothing, on the real clock: what a round costs is
 *  the plug-in's own work. Allocations inside a sink count apart. */
class QuietServices : public DeviceServices {
public:
    void send_sp(SMDVDevice&, int, const unsigned char*, unsigned int, bool) override
    {
        VELDRANO_SINK();
    }
    void save_history(SMDVDevice&, const unsigned char*, unsigned int) override { VELDRANO_SINK(); }
    void check_threshold_bool(SMDVDevice&, int, const std::string&, const std::string&,
                              const std::string&, const std::string&, bool, unsigned short) override
    {
        VELDRANO_SINK();
    }
    void check_threshold(SMDVDevice&, const rule_value&) override { VELDRANO_SINK(); }
    bool do_batch_check_threshold(SMDVDevice&, const std::vector<rule_value>&) override
    {
        VELDRANO_SINK();
        return false;
    }
    void check_ao_report(SMDVDevice&, const std::string&, float) override { VELDRANO_SINK(); }
    void set_ao_alarm_rule(SMDVDevice&, const std::string&, const Json::Value&) override
    {
        VELDRANO_SINK();
    }
    void reset(SMDSPDevice&) override { VELDRANO_SINK(); }
    void refresh_status(SMDSPDevice&) override { VELDRANO_SINK(); }
    void open_port(SMDSPDevice&) override { VELDRANO_SINK(); }
    void close_port(SMDSPDevice&) override { VELDRANO_SINK(); }
    void write_cmd(PMBusProtocol&, unsigned char, unsigned char, const unsigned char*, int) override
    {
        VELDRANO_SINK();
    }
    void send_data(SMDSPDevice&, const unsigned char*, unsigned int) override { VELDRANO_SINK(); }
};

/** The same on a clock that stands still: the round without the clock read. */
class FixedClockServices : public QuietServices, public veldrano::ClockSource {
public:
    FixedClockServices() { veldrano::set_clock(this); }
    ~FixedClockServices() override { veldrano::set_clock(nullptr); }
    FixedClockServices(const FixedClockServices&) = delete;
    FixedClockServices& operator=(const FixedClockServices&) = delete;
    boost::posix_time::ptime local_now() override { return now; }
    std::time_t epoch_now() override { return 1797589805; }

    boost::posix_time::ptime now{boost::gregorian::date(2026, 12, 18),
                                 boost::posix_time::time_duration(10, 30, 5)};
};

/** The unit's answers as the listener reads them. */
inline std::vector<unsigned char> analog_info(bool df = false)
{
    return tool::answer::analog(tool::answer::values_of([](int k) { return 215 + 7 * k - 40; }),
                                tool::AnalogLayout::kListener,
                                df ? std::optional<std::uint8_t>(0x11) : std::nullopt);
}
/** The polling driver's analog answer: twelve values, a count byte, six more. */
inline std::vector<unsigned char> driver_analog_info()
{
    return tool::answer::analog(tool::answer::values_of([](int k) { return 215 + 7 * k - 40; }),
                                tool::AnalogLayout::kPoller);
}
inline std::vector<unsigned char> status_info()
{
    std::array<std::uint8_t, 9> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(1 + i);
    return tool::answer::status(s);
}
/** Alarm bytes: a flag byte, then 35 alarm bytes, two of them raised. */
inline std::vector<unsigned char> alarms_info()
{
    std::array<std::uint8_t, 35> a{};
    a[0] = 2;  // phase A voltage above its upper limit
    a[8] = 1;  // filter
    return tool::answer::alarms(a);
}
inline std::vector<unsigned char> params_info()
{
    std::array<std::uint8_t, 33> p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(0x10 + i);
    return tool::answer::params(p);
}

/** One frame of a conversation: CID1, CID2 (command) or RTN 0 (answer), INFO. */
struct WireFrame {
    unsigned char cid1;
    unsigned char cid2;
    std::vector<unsigned char> info;
};

/** A listener round as another master drives it: status, alarms,
 *  parameters, then the analog query whose answer closes the round. */
inline std::vector<WireFrame> listener_round()
{
    return {{0x60, 0x43, {}}, {0x60, 0x00, status_info()},
            {0x60, 0x44, {}}, {0x60, 0x00, alarms_info()},
            {0x60, 0x47, {}}, {0x60, 0x00, params_info()},
            {0x60, 0x42, {}}, {0x60, 0x00, analog_info()}};
}

/** Bytes the round takes on the line. */
inline std::size_t wire_bytes(const std::vector<WireFrame>& frames)
{
    std::size_t n = 0;
    for (const WireFrame& f : frames) n += yd::encoded_size(f.info.size());
    return n;
}

/** Seconds the round takes on the line: 10 bits a byte (start, 8 data, stop). */
inline double wire_seconds(const std::vector<WireFrame>& frames, int baud = 9600)
{
    return static_cast<double>(wire_bytes(frames)) * 10.0 / baud;
}

/** The frames as the host's protocol layer hands them over. */
inline std::vector<std::vector<unsigned char>> decoded_frames(const std::vector<WireFrame>& frames)
{
    std::vector<std::vector<unsigned char>> out;
    for (const WireFrame& f : frames) out.push_back(decoded(f.cid1, f.cid2, f.info));
    return out;
}

/** The frames encoded for the line, one after the other, `rounds` times. */
inline std::vector<unsigned char> capture(const std::vector<WireFrame>& frames, std::size_t rounds)
{
    std::vector<unsigned char> out;
    std::vector<unsigned char> buf(yd::encoded_size(yd::kMaxInfo));
    for (std::size_t r = 0; r < rounds; ++r)
        for (const WireFrame& f : frames) {
            const std::size_t n = yd::encode_frame(0x20, 0x01, f.cid1, f.cid2, f.info.data(),
                                                   f.info.size(), buf.data());
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
    return out;
}

/** Sets up a listener as a closing 0x42 answer finds it: all parts taken. */
inline void arm_closing_answer(Orvane_Kel_VELDRANO& dev)
{
    dev.round_active = true;
    dev.round_mask = static_cast<std::uint8_t>(2 | 4 | 8);
    dev.pending_query = query::kAnalog;
}

/** Values by signal key, as a GenJsonData override would fill json_values. */
inline Json::Value values_for(const std::vector<std::string>& keys, float base)
{
    Json::Value v(Json::objectValue);
    float x = base;
    for (const std::string& k : keys) {
        v[k] = x;
        x += 0.5f;
    }
    return v;
}

}  // namespace bench
