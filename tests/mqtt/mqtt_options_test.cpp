// SPDX-License-Identifier: MIT
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "device/record.h"
#include "host/standin/history_store.h"
#include "tool/tool_runner.h"
#include "tools/device_control.h"
#include "tools/errors.h"
#include "tools/json_events.h"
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
        {"mqtts://tool:Secret-pw@broker:8883", false, false, "", 0},
        {"http://tool:Secret-pw@broker", false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (!c.ok) {
            try {
                tool::parse_broker_url(c.url);
                ADD_FAILURE() << "taken";
            } catch (const BadInput& e) {
                // A password in the URL is never repeated.
                EXPECT_EQ(std::string(e.what()).find("Secret-pw"), std::string::npos) << e.what();
            }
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

    // The group may read it: warned as for others.
    const auto group = dir.write("group", "tool:pw\n");
    ::chmod(group.c_str(), 0640);
    tool::read_credentials(group, world);
    EXPECT_TRUE(world);
    // A user with no password is refused, never sent with an empty one.
    for (const char* text : {"tool\n", "tool:\n", "tool\n\n"}) {
        SCOPED_TRACE(text);
        const auto f = dir.write("nopw", text);
        ::chmod(f.c_str(), 0600);
        try {
            tool::read_credentials(f, world);
            ADD_FAILURE() << "taken";
        } catch (const BadInput& e) {
            EXPECT_NE(std::string(e.what()).find("no password"), std::string::npos) << e.what();
        }
    }
}

}  // namespace

namespace {

tool::PendingRecord record_of(std::int32_t data_id)
{
    tool::PendingRecord r;
    r.data_id = data_id;
    return r;
}

TEST(MqttOutbox, memoryBacklogKeepsTheNewestUpToItsBoundAndCountsTheRestLost)
{
    tool::MemoryOutbox box(3);
    for (int i = 0; i < 5; ++i) box.push(record_of(i % 2 == 0 ? 7 : 8));
    EXPECT_EQ(box.lost(), 2u);
    const auto page = box.after(0, 10);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].key, 3);
    // seq counts per data id over everything pushed, the dropped ones too.
    EXPECT_EQ(page[0].seq, 2);  // data id 7: 1, 3, 5
    EXPECT_EQ(page[1].seq, 2);  // data id 8: 2, 4
    EXPECT_EQ(page[2].seq, 3);
    box.acked({4});
    EXPECT_EQ(box.acked_through(), 2) << "key 3 still waits";
    EXPECT_EQ(box.after(3, 10).size(), 1u);
    box.acked({3});
    EXPECT_EQ(box.acked_through(), 4);
    box.acked({7});
    box.push(record_of(7));  // 6
    box.push(record_of(7));  // 7, acknowledged below
    box.acked({7});
    box.push(record_of(7));  // drops 5, never acknowledged
    box.push(record_of(7));  // drops 6
    box.push(record_of(7));  // drops 7, acknowledged: not lost
    EXPECT_EQ(box.lost(), 4u);
}

TEST(MqttOutbox, everyMemoryRecordCarriesItsRunsIdAndEveryRunHasItsOwn)
{
    const std::regex id(R"(\d{8}T\d{6}Z-[0-9a-f]{8})");
    tool::MemoryOutbox first(8), second(8);
    EXPECT_TRUE(std::regex_match(first.run(), id)) << first.run();
    EXPECT_NE(first.run(), second.run());
    for (int i = 0; i < 3; ++i) first.push(record_of(7));
    second.push(record_of(7));
    for (const auto& r : first.after(0, 8)) EXPECT_EQ(r.run, first.run());
    EXPECT_EQ(second.after(0, 8).at(0).run, second.run());
    EXPECT_EQ(second.after(0, 8).at(0).seq, 1) << "seq counts per run";
}

TEST(MqttOutbox, historyOutboxStartsAfterEarlierRowsAndReadsWhatIsNotAcknowledgedInPages)
{
    tooltest::TempDir dir;
    const std::string db = dir.file("h.db");
    const unsigned char rec[4] = {1, 2, 3, 4};
    {
        HistoryStore store(db);
        store.append(1, 5145, "t0", rec, sizeof rec);
        tool::SqliteOutbox box(db);  // the first use marks the rows already there
        EXPECT_EQ(box.pending(), 0u);
        for (int i = 0; i < 5; ++i) store.append(i % 2 + 1, 5145, "t", rec, sizeof rec);
        const auto page = box.after(0, 2);
        ASSERT_EQ(page.size(), 2u);
        EXPECT_EQ(page[0].key, 2);
        EXPECT_EQ(page[0].seq, 2);
        EXPECT_EQ(page[0].bytes, (std::vector<unsigned char>{1, 2, 3, 4}));
        EXPECT_EQ(page[1].data_id, 2);
        box.acked({3, 5});
        EXPECT_EQ(box.acked_through(), 1);
        EXPECT_EQ(box.pending(), 3u);
        box.acked({2});
        EXPECT_EQ(box.acked_through(), 3);
    }
    tool::SqliteOutbox again(db);  // a restart
    std::vector<std::int64_t> keys;
    for (const auto& r : again.after(0, 10)) keys.push_back(r.key);
    EXPECT_EQ(keys, (std::vector<std::int64_t>{4, 6}));
}

TEST(MqttControl, messagesAreReadAsStrictlyAsThePollOptions)
{
    struct Case {
        const char* payload;
        int code;           // 0: refused
        const char* input;  // the DeviceIoControl input in mode 1, or a part of the error
    };
    const Case cases[] = {
        {R"({"set_param":-32768,"id":"a"})", 310,
         R"({"SetValue":-32768,"signal_id":"6016A2101001"})"},
        {R"({"set_param":32767,"id":"a"})", 310,
         R"({"SetValue":32767,"signal_id":"6016A2101001"})"},
        {R"({"power":"off","id":"12"})", 320, "601500200001"},
        {R"({"set_time":"2026-01-02T03:04:05","id":"t"})", 300, "\x07\xEA\x01\x02\x03\x04\x05"},
        {R"({"power":"off","id":12})", 0, "id: not a text"},
        {R"({"power":"off","id":""})", 0, "id: not 1 to 64 bytes"},
        {R"({"power":"off"})", 0, "no id"},
        {R"({"set_time":"2026-1-2T3:4:5","id":"t"})", 0,
         "set_time: not now or YYYY-MM-DDTHH:MM:SS"},
        {R"({"set_time":"+2026-01-02T03:04:05","id":"t"})", 0, "set_time: not now"},
        {R"({"set_time":"2026-01-02 03:04:05","id":"t"})", 0, "set_time: not now"},
        // jsoncpp's strict mode takes these two comments.
        {R"({"set_param":1 /* c */,"id":"c"})", 0, "not JSON: a comment at byte 16"},
        {R"({"set_param":1,/* c */"id":"c"})", 0, "not JSON: a comment at byte 16"},
        {"{\"set_param\":1,\"id\":\"c\"} // c", 0, "not JSON: a comment"},
        {R"({"set_param":1,"id":"c","set_param":2})", 0, "the key \"set_param\" is given twice"},
        {R"({"set_param":1,"id":"c"}{})", 0, "not JSON: the document root must not be followed"},
        {R"({"set_param":1,"id":"c",})", 0, "not JSON: missing a name for object member at byte"},
        {R"({"set_param":-32769})", 0, "set_param"},
        {R"({"set_param":1e2})", 0, "set_param"},
        {R"({"set_param":true})", 0, "set_param"},
        {R"({"set_time":"now "})", 0, "set_time"},
        {R"({"set_time":"2026-01-02T24:00:00"})", 0, "set_time"},
        {R"({"set_time":1})", 0, "set_time"},
        {R"({"power":"ON"})", 0, "power"},
        {R"({"power":"on","id":1.5})", 0, "id"},
        {R"({"power":"on","power":"off"})", 0, "not JSON for a request: the key \"power\""},
        {R"({"power":"on"} x)", 0, "not JSON"},
        {R"(["power","on"])", 0, "not a JSON object"},
        {R"({})", 0, "exactly one"},
        {"", 0, "not JSON: the message is empty"},
        {"\"on\"", 0, "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        if (c.code == 0) {
            try {
                tool::parse_control_message(c.payload);
                ADD_FAILURE() << "taken";
            } catch (const BadInput& e) {
                EXPECT_NE(std::string(e.what()).find(c.input), std::string::npos) << e.what();
            }
            continue;
        }
        const auto m = tool::parse_control_message(c.payload);
        const auto r = tool::request_of(m, 1);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.input, c.input);
    }
    EXPECT_THROW(
        tool::parse_control_message(R"({"power":"on","id":")" + std::string(600, 'x') + "\"}"),
        BadInput);
    // In mode 2 the switch is a JSON request naming its signal.
    const auto m = tool::parse_control_message(R"({"power":"on","id":"m2"})");
    EXPECT_EQ(tool::request_of(m, 2).input, R"({"signal_id":"140800280010"})");
}

TEST(MqttRecord, theRowsLocalTimeIsGivenInUtcWithItsOffset)
{
    const char* tz = std::getenv("TZ");
    const std::string saved = tz != nullptr ? tz : "";
    ::setenv("TZ", "XST-8", 1);  // eight hours east of UTC, no summer time
    ::tzset();
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-18T11:30:26", "2026-12-18T03:30:26Z"},
        {"2026-01-01T03:00:00.250000", "2025-12-31T19:00:00Z"},
        {"not-a-date-time", ""},
        {"", ""},
        {"2026-12-18T11:30:26+01:00", ""},
    };
    for (const auto& [local, utc] : cases) EXPECT_EQ(tool::utc_of_local(local), utc) << local;
    tool::PendingRecord r;
    r.data_id = 3;
    r.seq = 9;
    r.time = "2026-12-18T11:30:26";
    r.bytes = {1, 2};
    EXPECT_EQ(tool::record_payload(r, nullptr),
              R"({"data_id":3,"data_type":0,"event":"record","hex":"0102","seq":9,)"
              R"("time":"2026-12-18T03:30:26Z"})");
    r.run = "20261218T033026Z-0000abcd";  // without a history
    EXPECT_EQ(tool::record_payload(r, nullptr),
              R"({"data_id":3,"data_type":0,"event":"record","hex":"0102",)"
              R"("run":"20261218T033026Z-0000abcd","seq":9,"time":"2026-12-18T03:30:26Z"})");
    // A whole record, named: the event as standard output has it, with
    // the row's time in place of the stamp's.
    VELDRANO_t rec{};
    rec.analog[0] = 245;
    rec.alarms[3] = 1;
    const unsigned char stamp[7] = {0x07, 0xEA, 12, 18, 11, 30, 26};
    std::memcpy(rec.stamp, stamp, sizeof stamp);
    const auto* p = reinterpret_cast<const unsigned char*>(&rec);
    r.bytes.assign(p, p + sizeof rec);
    r.line = "line \"A\"";
    const tool::ValueNames names = {{0, "return air", "°C", 0.1}};
    tool::RecordWriter writer;
    std::string line;
    writer.append(line, 0, 3, r.line, r.bytes.data(), r.bytes.size(), &names);
    const std::string payload = tool::record_payload(r, &names);
    const auto parsed = tooltest::json_lines(line + payload + "\n");
    ASSERT_EQ(parsed.size(), 2u);
    Json::Value shown = parsed[0], sent = parsed[1];
    EXPECT_EQ(sent["time"].asString(), "2026-12-18T03:30:26Z");
    EXPECT_EQ(sent["seq"].asInt(), 9);
    for (Json::Value* v : {&shown, &sent})
        for (const char* k : {"time", "seq", "run"}) v->removeMember(k);
    EXPECT_EQ(shown, sent) << payload;
    EXPECT_EQ(payload.find('\n'), std::string::npos);
    if (tz != nullptr)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
