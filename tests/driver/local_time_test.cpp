// SPDX-License-Identifier: MIT
// The plug-in's local time of an epoch second across summer-time changes and
// zone changes, on its own, in a run of rounds and on several threads.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "round/local_time.h"
#include "support/device_fixture.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// The same names and offsets, summer time from the first Sunday of April:
// tzname, timezone and daylight cannot tell it from kCentralEurope.
constexpr const char* kCentralEuropeLate = "CET-1CEST,M4.1.0,M10.5.0/3";

/** Sets TZ (or unsets it, for null) and, unless told not to, calls tzset()
 *  as a host does; gives the test's zone back at the end. */
class Zone {
public:
    Zone()
    {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) saved_ = tz;
    }
    ~Zone() { set(saved_ ? saved_->c_str() : nullptr); }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;

    static void set(const char* tz, bool call_tzset = true)
    {
        if (tz != nullptr)
            ::setenv("TZ", tz, 1);
        else
            ::unsetenv("TZ");
        if (call_tzset) ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

/** localtime_r's own answer, made the way the plug-in's clock was made before it
 *  kept seconds. */
ptime plain_local_time(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return boost::posix_time::ptime_from_tm(tm);
}

struct ChangeCase {
    const char* zone;
    std::time_t change;  // the first second of the new offset
    const char* before;  // local time of the second before it
    const char* at;
};
void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.zone << " at " << c.at;
}

class SummerTime : public ::testing::TestWithParam<ChangeCase> {
protected:
    Zone zone_;
};

TEST_P(SummerTime, theSecondsEitherSideOfAChangeHaveTheirOwnOffset)
{
    const ChangeCase& c = GetParam();
    Zone::set(c.zone);
    const ptime before = time_from_string(c.before);
    const ptime at = time_from_string(c.at);
    // Read each second twice, as rounds of one second do, and go back and
    // forth over the change.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(veldrano::local_time(c.change - 1), before) << "pass " << pass;
        EXPECT_EQ(veldrano::local_time(c.change - 1), before) << "pass " << pass;
        EXPECT_EQ(veldrano::local_time(c.change), at) << "pass " << pass;
        EXPECT_EQ(veldrano::local_time(c.change), at) << "pass " << pass;
    }
    EXPECT_EQ(veldrano::local_time(c.change + 1), at + boost::posix_time::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SummerTime,
    ::testing::Values(
        ChangeCase{kCentralEurope, 1711846800, "2024-03-31 01:59:59", "2024-03-31 03:00:00"},
        ChangeCase{kCentralEurope, 1729990800, "2024-10-27 02:59:59", "2024-10-27 02:00:00"},
        ChangeCase{"Europe/Berlin", 1711846800, "2024-03-31 01:59:59", "2024-03-31 03:00:00"},
        ChangeCase{"Europe/Berlin", 1729990800, "2024-10-27 02:59:59", "2024-10-27 02:00:00"},
        ChangeCase{"America/New_York", 1710054000, "2024-03-10 01:59:59", "2024-03-10 03:00:00"},
        ChangeCase{"America/New_York", 1730613600, "2024-11-03 01:59:59", "2024-11-03 01:00:00"}));

struct ZoneStep {
    const char* zone;   // null: TZ unset, the system's zone
    const char* local;  // null: what localtime_r gives after tzset()
};

/** One second, 2024-04-02 12:00:00 UTC, read in turn in the zones the host
 *  sets (and tzset() reads): each read is in the zone set last, also when
 *  only the rules of summer time differ. */
TEST(ZoneChange, aSecondReadAgainAfterTheHostChangesTheZoneIsInTheNewZone)
{
    const Zone zone;
    constexpr std::time_t t = 1712059200;
    const ZoneStep steps[] = {
        {kCentralEurope, "2024-04-02 14:00:00"},     {kCentralEuropeLate, "2024-04-02 13:00:00"},
        {kCentralEurope, "2024-04-02 14:00:00"},     {"JST-9", "2024-04-02 21:00:00"},
        {"America/New_York", "2024-04-02 08:00:00"}, {nullptr, nullptr},
        {kCentralEuropeLate, "2024-04-02 13:00:00"}, {"UTC0", "2024-04-02 12:00:00"},
        {kCentralEurope, "2024-04-02 14:00:00"},
    };
    EXPECT_EQ(veldrano::local_time(t), plain_local_time(t)) << "the test's own zone";
    for (const auto& s : steps) {
        const std::string name = s.zone != nullptr ? s.zone : "TZ unset";
        Zone::set(s.zone);
        const ptime local = veldrano::local_time(t);
        if (s.local != nullptr)
            EXPECT_EQ(local, time_from_string(s.local)) << name;
        else
            EXPECT_EQ(local, plain_local_time(t)) << name;
        EXPECT_EQ(veldrano::local_time(t), local) << name << ", read again";
    }
}

/** The device's clock converting injected epoch seconds, in place of
 *  `after` until it goes. */
struct EpochClock : veldrano::ClockSource {
    explicit EpochClock(veldrano::ClockSource& after) : after_(after) { veldrano::set_clock(this); }
    ~EpochClock() override { veldrano::set_clock(&after_); }
    EpochClock(const EpochClock&) = delete;
    EpochClock& operator=(const EpochClock&) = delete;
    ptime local_now() override { return veldrano::local_time(epoch); }
    std::time_t epoch_now() override { return epoch; }
    std::time_t epoch = 0;

private:
    veldrano::ClockSource& after_;
};

using ZoneRun = DeviceTest<VELDRANO>;

/** Rounds of a run over the end of summer time, and then in another zone
 *  within the same second: each round's time and record stamp are the local
 *  time of its second in the zone of that moment. */
TEST_F(ZoneRun, eachRoundIsStampedWithTheLocalTimeOfItsSecondInTheZoneOfThatMoment)
{
    const Zone zone;
    EpochClock clock(host);
    struct Round {
        const char* zone;  // set (with tzset()) before the round; null: unchanged
        std::time_t epoch;
        const char* local;
    };
    const Round rounds[] = {
        {kCentralEurope, 1729990799, "2024-10-27 02:59:59"},
        {nullptr, 1729990799, "2024-10-27 02:59:59"},
        {nullptr, 1729990800, "2024-10-27 02:00:00"},
        {nullptr, 1729990800, "2024-10-27 02:00:00"},
        {"JST-9", 1729990800, "2024-10-27 10:00:00"},
        {nullptr, 1729990801, "2024-10-27 10:00:01"},
        {kCentralEurope, 1729990801, "2024-10-27 02:00:01"},
    };
    std::vector<unsigned char> record = counting(130, 0x21);
    for (const auto& r : rounds) {
        if (r.zone != nullptr) Zone::set(r.zone);
        clock.epoch = r.epoch;
        const std::size_t sent = host.sent.size();
        testing::internal::CaptureStdout();
        ASSERT_EQ(dev.LoadFromCache(record.data(), 130), 1);
        testing::internal::GetCapturedStdout();
        const ptime local = time_from_string(r.local);
        EXPECT_EQ(dev.last_update, local) << r.local;
        ASSERT_EQ(host.sent.size(), sent + 1);
        const ttime stamp = get_ttime(local);
        EXPECT_EQ(std::vector<unsigned char>(host.sent.back().bytes.begin() + 123,
                                             host.sent.back().bytes.end()),
                  std::vector<unsigned char>(stamp.begin(), stamp.end()))
            << r.local;
    }
}

/** Threads reading the seconds either side of a change at once: each read
 *  is its own second's local time. */
TEST(LocalTimeThreads, threadsReadingNeighbouringSecondsEachGetTheirOwn)
{
    const Zone zone;
    Zone::set(kCentralEurope);
    constexpr std::time_t change = 1729990800;
    const ptime before = time_from_string("2024-10-27 02:59:59");
    const ptime at = time_from_string("2024-10-27 02:00:00");
    constexpr int kThreads = 4;
    constexpr int kReads = 2000;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < kReads; ++n) {
                // Thread i changes seconds every i + 1 reads.
                const bool later = (n / (i + 1)) % 2 == 1;
                const ptime local = veldrano::local_time(later ? change : change - 1);
                if (local != (later ? at : before)) ++wrong[static_cast<std::size_t>(i)];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(wrong[static_cast<std::size_t>(i)], 0) << i;
}

}  // namespace
