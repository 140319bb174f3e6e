// SPDX-License-Identifier: MIT
#include "host/standin/line_master.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/veldrano.h"
#include "host/standin/device_state.h"
#include "host/standin/frame.h"
#include "support/recording_services.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = standin::LineMaster::Clock;
using ms = std::chrono::milliseconds;

/** Host services whose SendData hands the request to the line's master. */
class MasterServices : public RecordingServices {
public:
    void send_data(SMDSPDevice& dev, const unsigned char* data, unsigned int len) override
    {
        master->queue(dynamic_cast<PMBusProtocol&>(dev), data, len);
    }
    standin::LineMaster* master = nullptr;
};

/** How the fake unit answers one request. */
enum class Habit { kOnTime, kLate, kTwice, kSilent };

/** A unit at one address whose every answer byte names its query: each
 *  INFO byte of the 0x42 answer is 0x42, of the 0x43 answer 0x43, and so
 *  on, so a record shows at once which answer filled which field. */
struct FakeUnit {
    std::uint8_t adr;
    std::vector<Habit> habits;  // per request, in order; then on time
    std::size_t requests = 0;

    static Bytes answer(std::uint8_t adr, unsigned char cid2)
    {
        const std::map<unsigned char, std::size_t> sizes = {
            {0x42, 37}, {0x43, 10}, {0x44, 36}, {0x47, 33}};
        const auto it = sizes.find(cid2);
        const Bytes info(it == sizes.end() ? 0 : it->second, cid2);
        Bytes out(yd::encoded_size(info.size()));
        out.resize(yd::encode_frame(0x20, adr, 0x60, 0, info.data(), info.size(), out.data()));
        return out;
    }
};

/** One line with its master, a fake unit per address, and a clock that the
 *  test moves on in steps of 10 ms. */
struct PolledLine {
    explicit PolledLine(const std::vector<FakeUnit>& units_in) : units(units_in)
    {
        standin::LineMaster::Timing t;  // 200 ms pause and quiet gap, 500 ms time-out
        t.cycle_period = ms(0);
        master = std::make_unique<standin::LineMaster>(
            line, [this](const unsigned char* p, std::size_t n) { heard(p, n); }, t);
        services.master = master.get();
        for (const FakeUnit& u : units) {
            auto dev = std::make_unique<VELDRANO>();
            attach(*dev, services);
            standin::state_of(*dev).adr = u.adr;
            dev->data_id = u.adr;
            line.add(*dev);
            master->poll(*dev);
            devices.push_back(std::move(dev));
        }
    }

    // The unit hears a request; its answers are due after 50 ms.
    void heard(const unsigned char* p, std::size_t n)
    {
        yd::FrameDecoder d;
        d.feed(p, n, [&](yd::FrameEvent, const unsigned char* f, std::size_t) {
            for (FakeUnit& u : units) {
                if (u.adr != f[1]) continue;
                const Habit h =
                    u.requests < u.habits.size() ? u.habits[u.requests] : Habit::kOnTime;
                ++u.requests;
                const Bytes a = FakeUnit::answer(u.adr, f[3]);
                const auto at = now + ms(50);
                if (h == Habit::kOnTime || h == Habit::kTwice) due.emplace(at, a);
                if (h == Habit::kTwice) due.emplace(at + ms(30), a);
                // After the 500 ms time-out, within the 200 ms quiet gap.
                if (h == Habit::kLate) due.emplace(now + ms(19 + 500 + 100), a);
            }
        });
    }

    void run(ms how_long)
    {
        const auto end = now + how_long;
        for (; now < end; now += ms(10)) {
            while (!due.empty() && due.begin()->first <= now) {
                const Bytes b = due.begin()->second;
                due.erase(due.begin());
                master->receive(b.data(), b.size(), now);
            }
            master->tick(now);
        }
    }

    std::vector<FakeUnit> units;
    standin::Line line;
    MasterServices services;
    std::unique_ptr<standin::LineMaster> master;
    std::vector<std::unique_ptr<VELDRANO>> devices;
    std::multimap<Clock::time_point, Bytes> due;
    Clock::time_point now{};
};

void expect_own_answers_only(const RecordingServices::Record& r)
{
    ASSERT_EQ(r.bytes.size(), 130u);
    for (std::size_t i = 4; i < 40; ++i) EXPECT_EQ(r.bytes[i], 0x42) << "analog byte " << i;
    for (std::size_t i = 40; i < 49; ++i) EXPECT_EQ(r.bytes[i], 0x43) << "status byte " << i;
    for (std::size_t i = 49; i < 84; ++i) EXPECT_EQ(r.bytes[i], 0x44) << "alarm byte " << i;
    for (std::size_t i = 84; i < 117; ++i) EXPECT_EQ(r.bytes[i], 0x47) << "parameter byte " << i;
}

TEST(LineMaster, noAnswerLandsInAnotherQuerysFieldWhenTheUnitAnswersLateTwiceOrUnasked)
{
    // Requests 0x42 0x43 0x44 0x47 per cycle: the second cycle's 0x43 is
    // answered late, the third cycle's 0x44 twice.
    PolledLine site({{1,
                      {Habit::kOnTime, Habit::kOnTime, Habit::kOnTime, Habit::kOnTime,
                       Habit::kOnTime, Habit::kLate, Habit::kOnTime, Habit::kOnTime, Habit::kOnTime,
                       Habit::kOnTime, Habit::kTwice}}});
    site.run(ms(3000));
    // An answer with no request open, in the pause after an answer.
    const Bytes unasked = FakeUnit::answer(1, 0x42);
    site.due.emplace(site.now + ms(60), unasked);
    site.run(ms(4000));

    ASSERT_GE(site.services.sent.size(), 5u);
    for (const auto& r : site.services.sent) expect_own_answers_only(r);
    const auto& c = site.master->counts(1);
    EXPECT_EQ(c.timeouts, 1u);
    EXPECT_GE(site.line.counts(1).dropped, 3u) << "the late, the second and the unasked answer";
}

TEST(LineMaster, countsEachAddressAskedApartAndAnAddressNeverAskedReadsZero)
{
    // Units put on the line out of address order; the one at 2 never answers.
    PolledLine site({{9, {}}, {2, std::vector<Habit>(100, Habit::kSilent)}, {5, {}}});
    site.run(ms(8000));

    for (const auto& d : site.devices) {
        const std::uint8_t adr = standin::state_of(*d).adr;
        const auto& c = site.master->counts(adr);
        EXPECT_EQ(c.exchanges, site.master->answered(*d)) << unsigned(adr);
        EXPECT_EQ(c.damaged, 0u) << unsigned(adr);
        // The line counts the requests the master sends.
        EXPECT_GE(site.line.counts(adr).command_count(0x42), 1u) << unsigned(adr);
        if (adr == 2) {
            EXPECT_EQ(c.exchanges, 0u);
            EXPECT_GE(c.timeouts, 2u);
        } else {
            EXPECT_GE(c.exchanges, 4u) << unsigned(adr);
            EXPECT_EQ(c.timeouts, 0u) << unsigned(adr);
        }
    }
    for (const int never : {0, 1, 3, 255}) {
        const auto& c = site.master->counts(static_cast<std::uint8_t>(never));
        EXPECT_EQ(c.exchanges + c.timeouts + c.damaged, 0u) << never;
    }
}

TEST(LineMaster, aRequestCountsAsACommandOnceItIsOnTheLineNotWhileItWaits)
{
    PolledLine site({FakeUnit{1, {}}});
    site.run(ms(80));  // 0x42 written at once, answered after 50 ms
    // The 0x43 the device asked for in answer waits out the 200 ms pause.
    ASSERT_FALSE(site.master->idle());
    EXPECT_EQ(site.line.counts(1).command_count(0x42), 1u);
    EXPECT_EQ(site.line.counts(1).command_count(0x43), 0u) << "queued, not yet on the line";
    site.run(ms(200));
    EXPECT_EQ(site.line.counts(1).command_count(0x43), 1u);
    EXPECT_EQ(site.units[0].requests, 2u);
}

TEST(LineMaster, devicesTakeTurnsWithOneExchangeOpenAtATimeAndAPauseAfterEachAnswer)
{
    PolledLine site({{1, {}}, {2, {}}});
    std::vector<std::pair<Clock::time_point, std::uint8_t>> sent;
    site.master = std::make_unique<standin::LineMaster>(
        site.line,
        [&](const unsigned char* p, std::size_t n) {
            sent.emplace_back(site.now, static_cast<std::uint8_t>(
                                            std::stoi(std::string(p + 3, p + 5), nullptr, 16)));
            site.heard(p, n);
        },
        site.master->timing());
    site.services.master = site.master.get();
    for (auto& d : site.devices) site.master->poll(*d);
    site.run(ms(6000));

    ASSERT_GE(site.services.sent.size(), 4u);
    for (const auto& r : site.services.sent) expect_own_answers_only(r);
    // Four requests to one unit, then four to the other: turns by cycle.
    ASSERT_GE(sent.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sent[i].second, i < 4 ? 1 : 2) << i;
    // The answer comes 50 ms after a request; the next request waits 200 ms more.
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].first - sent[i - 1].first, ms(250)) << i;
}

TEST(LineMaster, timingScalesThePauseAndQuietGapWithTheBaudRate)
{
    EXPECT_EQ(standin::LineMaster::Timing::for_baud(9600).pause, ms(200));
    EXPECT_EQ(standin::LineMaster::Timing::for_baud(19200).pause, ms(100));
    EXPECT_EQ(standin::LineMaster::Timing::for_baud(1200).quiet_gap, ms(1600));
}

TEST(LineMaster, aDeviceForgottenWhileItsExchangeIsOpenIsAskedNoMoreAndItsAnswerIsDropped)
{
    PolledLine site({{1, {}}, {2, {}}});
    // Up to unit 2's first request, whose answer is then on its way.
    for (int i = 0; i < 1000 && site.units[1].requests == 0; ++i) site.run(ms(10));
    ASSERT_EQ(site.units[1].requests, 1u);
    ASSERT_TRUE(site.master->exchange_open());
    const std::size_t records = site.services.sent.size();
    site.master->forget(*site.devices[1]);
    EXPECT_FALSE(site.master->exchange_open());
    site.line.remove(*site.devices[1]);
    site.devices[1].reset();
    site.run(ms(6000));
    EXPECT_EQ(site.units[1].requests, 1u);
    EXPECT_EQ(site.line.counts(2).no_device, 1u) << "its answer, for no device";
    // Unit 1 goes on in every turn, with its own answers.
    ASSERT_GE(site.services.sent.size(), records + 4);
    for (const auto& r : site.services.sent) expect_own_answers_only(r);
}

}  // namespace
