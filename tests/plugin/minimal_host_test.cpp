// SPDX-License-Identifier: MIT
// The plug-in in a host that has the host interface and nothing more: this
// program links only the minimal host, whose every body is a stub, and no
// clock of its own, so the plug-in's rounds and reports run on the clock
// the shipped file reads.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/orvane_data_device.h"
#include "host/api/provider.h"
#include "host/minimal/recorded.h"
#include "support/frames.h"

namespace {

using Providers = std::vector<std::shared_ptr<Provider>>;

// A parse failure is recorded with the path and parser message but does not stop the caller, which
// still gets whatever value was built. ASSERT_* needs a void function, so EXPECT_TRUE is used
// here.
Json::Value read_settings(const std::string& path)
{
    std::ifstream in(path);
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << path << ": " << errors;
    return v;
}

TEST(MinimalHost, loadsThePluginAndTakesOneWholeConversationToARecord)
{
    // The example INI file is found as ./ini/orvane_kel_veldrano.ini.
    ASSERT_EQ(::chdir(VELDRANO_EXAMPLES), 0) << VELDRANO_EXAMPLES;
    // RTLD_NOW binds every function the plug-in imports at load time, so one that this host lacks
    // fails here with a dlerror text rather than at its first call.
    void* so = ::dlopen(VELDRANO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(so, nullptr) << ::dlerror();
    {
        const auto get_providers = reinterpret_cast<Providers (*)()>(::dlsym(so, "get_providers"));
        ASSERT_NE(get_providers, nullptr) << ::dlerror();
        // The providers and the device live in this inner block because their destructors run
        // plug-in code, which must still be mapped.
        Providers providers = get_providers();
        ASSERT_EQ(providers.size(), 1u);
        const auto& provider = dynamic_cast<const SMDSPDeviceProvider&>(*providers[0]);
        std::unique_ptr<SMDSPDevice> dev(provider.create());
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->DeviceType(), "orvane_kel_veldrano");
        dev->data_id = 7;
        // The relative path resolves only because of the chdir above.
        EXPECT_EQ(dev->InitSetting(read_settings("settings/listener.json")), 1);

        auto& line = dynamic_cast<PMBusProtocol&>(*dev);
        // Eighteen big-endian words, high byte first. Word 3 is 0x80 0x03, so its top bit is set,
        // and it must appear in the record as 0x03 at offset 10 and 0x80 at offset 11.
        std::vector<unsigned char> analog;
        for (int k = 0; k < 18; ++k) {
            analog.push_back(static_cast<unsigned char>(k == 3 ? 0x80 : 0x01));
            analog.push_back(static_cast<unsigned char>(k));
        }
        // The 0x43 query comes first and the 0x42 answer last, since that answer closes the round.
        // Of the eight frames, only one may make deliver return 0.
        const std::vector<std::vector<unsigned char>> conversation = {
            command(0x43), answer(counting(10, 0x80)), command(0x44), answer(counting(36, 0x30)),
            command(0x47), answer(counting(33, 0xC0)), command(0x42), answer(analog),
        };
        int completed = 0;
        for (const auto& frame : conversation)
            if (deliver(line, frame) == 0) ++completed;
        EXPECT_EQ(completed, 1);

        const std::vector<unsigned char> r = minimal_host::last_sp();
        EXPECT_EQ(minimal_host::last_sp_type(), 5145);
        // 4 id + 36 analog + 9 status + 35 alarms + 33 params + 6 reserved + 7 stamp = 130 bytes.
        // The check is fatal because the slices below would run past a shorter record.
        ASSERT_EQ(r.size(), 130u);
        EXPECT_EQ(std::vector<unsigned char>(r.begin(), r.begin() + 4),
                  (std::vector<unsigned char>{7, 0, 0, 0}));
        for (int k = 0; k < 18; ++k) {
            const auto at = static_cast<std::size_t>(4 + 2 * k);
            EXPECT_EQ(r[at], k) << "analog " << k << ", low byte first";
            EXPECT_EQ(r[at + 1], k == 3 ? 0x80 : 0x01) << "analog " << k;
        }
        // Status and alarm answers lose their first byte in the record: 10 bytes fill offsets 40
        // to 48, and 36 fill 49 to 83. The params answer keeps all 33.
        const auto status = counting(10, 0x80);
        const auto alarms = counting(36, 0x30);
        EXPECT_EQ(std::vector<unsigned char>(r.begin() + 40, r.begin() + 49),
                  std::vector<unsigned char>(status.begin() + 1, status.end()));
        EXPECT_EQ(std::vector<unsigned char>(r.begin() + 49, r.begin() + 84),
                  std::vector<unsigned char>(alarms.begin() + 1, alarms.end()));
        EXPECT_EQ(std::vector<unsigned char>(r.begin() + 84, r.begin() + 117), counting(33, 0xC0));
        // reserved, and the stamp of this host's get_ttime, which gives zeros
        EXPECT_EQ(std::vector<unsigned char>(r.begin() + 117, r.end()),
                  std::vector<unsigned char>(13, 0));
        dev.reset();  // through the virtual destructor, before dlclose
    }
    EXPECT_EQ(::dlclose(so), 0);
}

/** What a device hands this host's services, and a get_ttime that writes
 *  the time it is given, so that a record's stamp shows which instant the
 *  device took. */
class TestHost : public minimal_host::Services {
public:
    void check_ao_report(SMDVDevice&, const std::string& signal_id, float value) override
    {
        ao_reports.emplace_back(signal_id, value);
    }
    ttime get_ttime(boost::posix_time::ptime t) override
    {
        const auto d = t.date();
        const auto tod = t.time_of_day();
        const int year = d.year();
        return {static_cast<unsigned char>(year >> 8),
                static_cast<unsigned char>(year & 0xFF),
                static_cast<unsigned char>(d.month().as_number()),
                static_cast<unsigned char>(d.day().as_number()),
                static_cast<unsigned char>(tod.hours()),
                static_cast<unsigned char>(tod.minutes()),
                static_cast<unsigned char>(tod.seconds())};
    }

    std::vector<std::pair<std::string, float>> ao_reports;
};

/** One device of the plug-in in this host, with the examples folder as the
 *  working folder (its ./ini/orvane_kel_veldrano.ini is the signal table
 *  of mode 1) and the test's services in place. */
class InMinimalHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::chdir(VELDRANO_EXAMPLES), 0) << VELDRANO_EXAMPLES;
        so = ::dlopen(VELDRANO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(so, nullptr) << ::dlerror();
        const auto get_providers = reinterpret_cast<Providers (*)()>(::dlsym(so, "get_providers"));
        ASSERT_NE(get_providers, nullptr) << ::dlerror();
        providers = get_providers();
        ASSERT_EQ(providers.size(), 1u);
        dev.reset(dynamic_cast<const SMDSPDeviceProvider&>(*providers[0]).create());
        ASSERT_NE(dev, nullptr);
        dev->data_id = 7;
        minimal_host::use_services(&host);
    }
    void TearDown() override
    {
        dev.reset();  // through the virtual destructor, before dlclose
        providers.clear();
        minimal_host::use_services(nullptr);
        if (so != nullptr) {
            EXPECT_EQ(::dlclose(so), 0);
        }
    }

    /** One round, from a cached record. */
    void round()
    {
        const std::vector<unsigned char> cached(130, 0);
        ASSERT_EQ(dev->LoadFromCache(cached.data(), static_cast<int>(cached.size())), 1);
    }
    std::string refusal() const
    {
        try {
            dev->Get_Value(0, "");
        } catch (const std::out_of_range& e) {
            return e.what();
        }
        return "a value";
    }

    TestHost host;
    void* so = nullptr;
    Providers providers;
    std::unique_ptr<SMDSPDevice> dev;
};

TEST_F(InMinimalHost, modeThreeGivesTheHostMapsAZeroForEachSignalKeyTheyLackAndKeepsTheRest)
{
    dev->level_by_signal = {{"half", 3}, {"kept", 4}, {"other", 7}};
    dev->value_by_signal = {{"kept", 2.5f}};
    Json::Value settings;
    settings["appSetting"]["b_mode"] = 3;
    Json::Value& table = settings["thresholdSetting"];
    table["added"]["SignalName"] = "Return air temperature";
    table["added"]["NMAlarmID"] = "601130101001";
    table["added"]["ID"] = "601120101001";
    table["added"]["SignalNumber"] = 1;
    table["half"] = Json::Value(Json::objectValue);
    table["kept"]["NMAlarmID"] = "601130102001";
    table["kept"]["ID"] = "601120102001";
    table["kept"]["SignalNumber"] = "2";
    table["scalar"] = 5;  // no object: its key reaches neither map

    ::testing::internal::CaptureStdout();
    const int result = dev->InitSetting(settings);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 1);
    EXPECT_EQ(dev->level_by_signal, (std::map<std::string, std::int32_t>{
                                        {"added", 0}, {"half", 3}, {"kept", 4}, {"other", 7}}));
    EXPECT_EQ(dev->value_by_signal,
              (std::map<std::string, float>{{"added", 0}, {"half", 0}, {"kept", 2.5f}}));
    // The line reads each key's entries as the lookup leaves them.
    EXPECT_NE(out.find("mobile:added:601130101001;601120101001;1; level:0 value:0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("mobile:half:;;; level:3 value:0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("mobile:kept:601130102001;601120102001;2; level:4 value:2.5\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("mobile:scalar"), std::string::npos) << out;
}

TEST_F(InMinimalHost, roundAndDataAgeRunOnTheSystemsLocalTime)
{
    using boost::posix_time::second_clock;
    using boost::posix_time::seconds;
    ASSERT_EQ(dev->InitSetting(read_settings("settings/listener.json")), 1);

    const auto before = second_clock::local_time();
    round();
    const auto after = second_clock::local_time();

    const boost::posix_time::ptime at = dev->last_update;
    EXPECT_LE(before, at);
    EXPECT_LE(at, after);
    const std::vector<unsigned char> r = minimal_host::last_sp();
    ASSERT_EQ(r.size(), 130u);
    const ttime stamp = host.get_ttime(at);
    EXPECT_EQ(std::vector<unsigned char>(r.begin() + 123, r.end()),
              std::vector<unsigned char>(stamp.begin(), stamp.end()));

    // The age of the data: the round's own time, then a round set back
    // against the system clock.
    EXPECT_EQ(refusal(), "不支持变量");
    dev->last_update = second_clock::local_time() - seconds(50);
    EXPECT_EQ(refusal(), "不支持变量");
    dev->last_update = second_clock::local_time() - seconds(61);
    EXPECT_EQ(refusal(), "数据已超时");
}

TEST_F(InMinimalHost, analogReportPeriodRunsOnTheSystemsEpochSeconds)
{
    ASSERT_EQ(dev->InitSetting(read_settings("settings/listener.json")), 1);
    // The values a device class's GenJsonData would give, under the keys of
    // the example's [AI] section.
    auto& device = static_cast<VeldranoDevice&>(*dev);
    device.json_values["return_air_temp"] = 23.5;
    device.json_values["return_air_humidity"] = 45.0;
    device.json_values["supply_air_temp"] = 18.0;
    const auto ten_minutes = [](std::int64_t last_time) {
        SMDVDevice::BAOSetting s;
        s.period_on = true;
        s.period_minutes = 10;
        s.last_time = static_cast<std::uint32_t>(last_time);
        s.last_value = 1;
        return s;
    };
    const std::int64_t now = std::time(nullptr);
    dev->ao_settings["601120101001"] = ten_minutes(now - 3600);  // due
    dev->ao_settings["601120102001"] = ten_minutes(now);         // just reported
    dev->ao_settings["601120103001"] = ten_minutes(now - 300);   // half the period ago

    round();
    const std::int64_t after = std::time(nullptr);

    using Reports = std::vector<std::pair<std::string, float>>;
    EXPECT_EQ(host.ao_reports, (Reports{{"601120101001", 23.5f}}));
    const SMDVDevice::BAOSetting& reported = dev->ao_settings.at("601120101001");
    EXPECT_GE(reported.last_time, static_cast<std::uint32_t>(now));
    EXPECT_LE(reported.last_time, static_cast<std::uint32_t>(after));
    EXPECT_EQ(reported.last_value, 23.5f);
    EXPECT_EQ(dev->ao_settings.at("601120102001").last_time, static_cast<std::uint32_t>(now));
    EXPECT_EQ(dev->ao_settings.at("601120103001").last_time, static_cast<std::uint32_t>(now - 300));

    // Reported now, by the device's own clock: not due again in the next round.
    round();
    EXPECT_EQ(host.ao_reports, (Reports{{"601120101001", 23.5f}}));
}

}  // namespace
