// SPDX-License-Identifier: MIT
// The plug-in in a host that has the host interface and nothing more: this
// program links only the minimal host, whose every body is a stub.
#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
