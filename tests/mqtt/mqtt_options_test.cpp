// SPDX-License-Identifier: MIT
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tool/tool_runner.h"
#include "tools/errors.h"
#include "tools/outputs/mqtt_options.h"
#include "tools/outputs/mqtt_outbox.h"

namespace {

using tool::BadInput;

TEST(MqttOptions, brokerUrlsAreReadOrRefused)
{
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1:1884", true, false, "127.0.0.1", 1884},
        {"mqtt://broker", true, false, "broker", 1883},
        {"mqtts://broker.example:8884/", true, true, "broker.example", 8884},
        {"mqtts://[::1]", true, true, "::1", 8883},
        {"http://broker", false, false, "", 0},
        {"mqtt://", false, false, "", 0},
        {"mqtt://user:pw@broker", false, false, "", 0},
        {"mqtt://broker:", false, false, "", 0},
        {"mqtt://broker:0", false, false, "", 0},
        {"mqtt://broker:65536", false, false, "", 0},
        {"mqtt://broker:12a", false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (!c.ok) {
            EXPECT_THROW(tool::parse_broker_url(c.url), BadInput);
            continue;
        }
        const auto b = tool::parse_broker_url(c.url);
        EXPECT_EQ(b.tls, c.tls);
        EXPECT_EQ(b.host, c.host);
        EXPECT_EQ(b.port, c.port);
    }
}

TEST(MqttOptions, credentialsFileInEitherFormNamesTheFileNeverItsText)
{
    tooltest::TempDir dir;
    bool world = true;
    const auto one = dir.write("one", "tool:s3cr:et\n");
    ::chmod(one.c_str(), 0600);
    auto c = tool::read_credentials(one, world);
    EXPECT_EQ(c.user, "tool");
    EXPECT_EQ(c.password, "s3cr:et");
    EXPECT_FALSE(world);

    const auto two = dir.write("two", "tool\r\npass word\r\n");
    ::chmod(two.c_str(), 0644);
    c = tool::read_credentials(two, world);
    EXPECT_EQ(c.user, "tool");
    EXPECT_EQ(c.password, "pass word");
    EXPECT_TRUE(world);

    const auto empty = dir.write("empty", "\nhunter2\n");
    try {
        tool::read_credentials(empty, world);
        ADD_FAILURE() << "no user accepted";
    } catch (const BadInput& e) {
        EXPECT_NE(std::string(e.what()).find(empty), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
    EXPECT_THROW(tool::read_credentials(dir.file("missing"), world), BadInput);
}

}  // namespace
