// SPDX-License-Identifier: MIT
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_fixture.h"

namespace {

/** Recording services that two threads may call at once. */
class LockedServices : public RecordingServices {
public:
    void send_sp(SMDVDevice& d, int t, const unsigned char* p, unsigned int n, bool f) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::send_sp(d, t, p, n, f);
    }
    void save_history(SMDVDevice& d, const unsigned char* p, unsigned int n) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::save_history(d, p, n);
    }
    void check_threshold_bool(SMDVDevice& d, int level, const std::string& key,
                              const std::string& alarm_id, const std::string& text,
                              const std::string& detail, bool active,
                              unsigned short index) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::check_threshold_bool(d, level, key, alarm_id, text, detail, active,
                                                index);
    }
    bool do_batch_check_threshold(SMDVDevice& d, const std::vector<rule_value>& rules) override
    {
        const std::lock_guard<std::mutex> lock(m);
        return RecordingServices::do_batch_check_threshold(d, rules);
    }
    void set_ao_alarm_rule(SMDVDevice& d, const std::string& id, const Json::Value& r) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::set_ao_alarm_rule(d, id, r);
    }
    void reset(SMDSPDevice& d) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::reset(d);
    }
    void refresh_status(SMDSPDevice& d) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::refresh_status(d);
    }
    void open_port(SMDSPDevice& d) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::open_port(d);
    }
    void write_cmd(PMBusProtocol& d, unsigned char cid1, unsigned char cid2,
                   const unsigned char* info, int len) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::write_cmd(d, cid1, cid2, info, len);
    }
    boost::posix_time::ptime local_now() override
    {
        const std::lock_guard<std::mutex> lock(m);
        return now;
    }

    std::mutex m;
};

bool pending_or_answered(int result) { return result == -1 || result == 1; }

TEST(DriverThreads, controlRequestsFromAnotherThreadMeetAPollChain)
{
    LockedServices host;
    VELDRANO dev;
    dev.services = &host;
    const std::string parameter = R"({"signal_id":"6016A2101001","SetValue":"21"})";
    const std::vector<unsigned char> answers[] = {
        answer(counting(37, 0x01)), answer(UnitAnswers::status()), answer(UnitAnswers::alarms()),
        answer(UnitAnswers::params())};
    constexpr int kCycles = 200;

    testing::internal::CaptureStdout();
    bool results_valid = true;
    bool requests_taken = true;
    std::thread control([&] {
        for (int i = 0; i < kCycles; ++i) {
            std::int32_t out = 0;
            int written = 0;
            const bool set = i % 2 == 0;
            const int code = set ? 310 : 320;
            const char* in = set ? parameter.data() : "601500201001";
            const int len = set ? static_cast<int>(parameter.size()) : 12;
            requests_taken = requests_taken &&
                             dev.DeviceIoControl(code, in, len, &out, 4, written) == 0;
            requests_taken = requests_taken &&
                             dev.DeviceIoControl(code + 1, nullptr, 0, &out, 4, written) == 0;
            results_valid = results_valid && written == 4 && pending_or_answered(out);
        }
    });
    int finished = 0;
    for (int i = 0; i < kCycles; ++i) {
        dev.RefreshStatus();
        for (const auto& a : answers)
            if (deliver(dev, a) == 0) ++finished;
    }
    control.join();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(requests_taken);
    EXPECT_TRUE(results_valid);
    EXPECT_GT(finished, 0);
    EXPECT_TRUE(pending_or_answered(dev.ctrl_result));
    const int state = dev.cmd_state;
    EXPECT_TRUE(state == 1 || state == 2 || state == 3 || state == 4 || state == 310 ||
                state == 320)
        << state;
    EXPECT_EQ(host.sent.size(), host.history.size());

    // Once the threads are joined the handshake is exact again.
    int written = 0;
    ASSERT_EQ(dev.DeviceIoControl(310, parameter.data(), static_cast<int>(parameter.size()),
                                  nullptr, 0, written),
              0);
    EXPECT_EQ(dev.ctrl_result, -1);
    EXPECT_EQ(deliver(dev, answers[0]), 0);
    EXPECT_EQ(dev.ctrl_result, 1);
}

}  // namespace
