// SPDX-License-Identifier: MIT
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_fixture.h"

namespace {

/** The text of the std::out_of_range that Get_Value throws. */
std::string refusal(const VELDRANO& dev, unsigned int index = 0, const std::string& name = "")
{
    try {
        dev.Get_Value(index, name);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the calling test by itself.
    ADD_FAILURE() << "Get_Value returned a value";
    return {};
}

// A 130-byte record with its first four bytes set little-endian: 78 56 34 12 reads back as
// 0x12345678.
std::vector<unsigned char> cached_record()
{
    std::vector<unsigned char> r = counting(130, 0x21);
    r[0] = 0x78, r[1] = 0x56, r[2] = 0x34, r[3] = 0x12;  // data id 0x12345678
    return r;
}

using ValueAccess = DeviceTest<VELDRANO>;

TEST_F(ValueAccess, newDeviceIsNotReadyWhateverTheArguments)
{
    EXPECT_EQ(refusal(dev), "数据未就绪");
    EXPECT_EQ(refusal(dev, 17, "analog"), "数据未就绪");
    // An hour on, the answer is still the not-ready one: with nothing loaded, age plays no part.
    host.advance(3600);
    EXPECT_EQ(refusal(dev, 0xFFFFFFFFu, "x"), "数据未就绪");
}

struct AgeCase {
    long seconds;
    const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so a failing case prints as "61 s" instead
// of raw bytes.
void PrintTo(const AgeCase& c, std::ostream* os)
{
    *os << c.seconds << " s";
}

class ValueAge : public DeviceTest<VELDRANO>, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(ValueAge, refusalTellsWhetherTheDataIsCurrent)
{
    const auto record = cached_record();
    ASSERT_EQ(dev.LoadFromCache(record.data(), 130), 1);
    // Ages count from last_update. Were it not the host's present time, the 60 and 61 second cases
    // would miss the limit.
    ASSERT_EQ(dev.last_update, host.now);
    host.advance(GetParam().seconds);
    EXPECT_EQ(refusal(dev, 3, "temp"), GetParam().message);
    // Passing the limit does not clear data_ready; only the refusal's text changes.
    EXPECT_TRUE(dev.data_ready);
}

// The limit is inclusive: 60 s is still current, 61 s is not. Negative ages stand for a clock set
// back after the load, and count as current however large.
INSTANTIATE_TEST_SUITE_P(Ages, ValueAge,
                         ::testing::Values(AgeCase{0, "不支持变量"}, AgeCase{60, "不支持变量"},
                                           AgeCase{61, "数据已超时"}, AgeCase{86400, "数据已超时"},
                                           AgeCase{-1, "不支持变量"},
                                           AgeCase{-86400, "不支持变量"}),
                         [](const auto& p) {
                             // Test names may hold only letters, digits and underscores, so -86400
                             // becomes minus_86400_seconds.
                             const long s = p.param.seconds;
                             return (s < 0 ? "minus_" : "") + std::to_string(s < 0 ? -s : s) +
                                    "_seconds";
                         });

TEST_F(ValueAccess, liveRoundMakesTheDataCurrentAgain)
{
    const auto record = cached_record();
    dev.LoadFromCache(record.data(), 130);
    host.advance(120);
    ASSERT_EQ(refusal(dev), "数据已超时");
    // The state is set by hand, so one params answer is enough to renew the data without feeding a
    // whole round.
    dev.cmd_state = 4;
    testing::internal::CaptureStdout();
    ASSERT_EQ(feed(answer(UnitAnswers::params())), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(refusal(dev), "不支持变量");
}

/** LoadFromCache in its byte form or its string form. */
class CacheForm : public DeviceTest<VELDRANO>, public ::testing::WithParamInterface<bool> {
protected:
    int load(const std::vector<unsigned char>& bytes)
    {
        if (!GetParam()) return dev.LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
        // Built from a range, the string keeps its full length even with zero bytes inside.
        return dev.LoadFromCache(std::string(bytes.begin(), bytes.end()));
    }
};

TEST_P(CacheForm, refusesAnyLengthButTheRecords)
{
    // A non-zero id makes a load that clears the record before refusing it show up in the memcmp
    // below.
    dev.record.data_id = 7;
    const VELDRANO_t before = dev.record;
    // 129 and 131 sit on either side of the accepted 130; 260 is two records' worth, which must
    // not be taken as one.
    for (std::size_t len : {0u, 1u, 129u, 131u, 260u}) {
        const std::vector<unsigned char> bytes(len, 0x33);
        EXPECT_EQ(load(bytes), 0) << len;
    }
    EXPECT_EQ(std::memcmp(&dev.record, &before, sizeof before), 0);
    EXPECT_FALSE(dev.data_ready);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(refusal(dev), "数据未就绪");
}

TEST_P(CacheForm, cachedRecordCompletesARoundWithAFreshStamp)
{
    // 7 h 1 min 1 s moves hours, minutes and seconds alike, so a stamp left from the start cannot
    // match.
    host.advance(7 * 3600 + 61);
    const auto cached = cached_record();
    testing::internal::CaptureStdout();
    EXPECT_EQ(load(cached), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");

    std::vector<unsigned char> expected = cached;
    const ttime stamp = get_ttime(host.now);
    // The stamp replaces the record's tail from byte 123 to 129; the 123 bytes before it must go
    // out as cached.
    std::copy(stamp.begin(), stamp.end(), expected.begin() + 123);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].data_type, 5145);
    EXPECT_EQ(host.sent[0].bytes, expected);
    ASSERT_EQ(host.history.size(), 1u);
    EXPECT_EQ(host.history[0], expected);
    EXPECT_EQ(std::memcmp(&dev.record, expected.data(), 130), 0);
    EXPECT_EQ(dev.record.data_id, 0x12345678) << "the cached data id, not the device's 7";
    EXPECT_EQ(dev.data_id, 7);
    EXPECT_TRUE(dev.data_ready);
    EXPECT_EQ(dev.last_update, host.now);
    EXPECT_TRUE(host.commands.empty()) << "nothing goes to the unit";
    // A missing SendSP gives end() and fails the comparison. A missing SaveDeviceHistory would
    // pass here, but the history size check above catches it.
    EXPECT_LT(std::find(host.calls.begin(), host.calls.end(), "SendSP"),
              std::find(host.calls.begin(), host.calls.end(), "SaveDeviceHistory"));
}

TEST_P(CacheForm, everyLoadIsANewRound)
{
    const auto cached = cached_record();
    testing::internal::CaptureStdout();
    EXPECT_EQ(load(cached), 1);
    host.advance(5);
    EXPECT_EQ(load(cached), 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(host.history.size(), 2u);
    // Byte 129 is the stamp's last and follows the seconds, so this holds only if the 5 s do not
    // cross into a new minute.
    EXPECT_EQ(host.history[1][129], host.history[0][129] + 5);
    EXPECT_EQ(std::vector<unsigned char>(host.history[0].begin(), host.history[0].begin() + 123),
              std::vector<unsigned char>(cached.begin(), cached.begin() + 123));
}

INSTANTIATE_TEST_SUITE_P(Forms, CacheForm, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "string" : "bytes"; });

TEST_F(ValueAccess, nullBufferIsRefused)
{
    // The length is the accepted one, so the null pointer alone causes the refusal.
    EXPECT_EQ(dev.LoadFromCache(nullptr, 130), 0);
    EXPECT_FALSE(dev.data_ready);
    EXPECT_TRUE(host.calls.empty());
}

TEST(ListenerValueAccess, listenerRefusesAndLoadsAlike)
{
    // Declared before the device, the host is destroyed after it and outlives every call the
    // device makes.
    RecordingServices host;
    Orvane_Kel_VELDRANO dev;
    attach(dev, host);
    EXPECT_EQ(refusal(dev), "数据未就绪");
    const auto cached = cached_record();
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev.LoadFromCache(std::string(cached.begin(), cached.end())), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.history.size(), 1u);
    host.advance(61);
    EXPECT_EQ(refusal(dev), "数据已超时");
}

}  // namespace
