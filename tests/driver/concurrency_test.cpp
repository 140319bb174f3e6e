// SPDX-License-Identifier: MIT
#include <algorithm>
#include <atomic>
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
    // Each override takes the same mutex and then calls the recording version by its qualified
    // name; an unqualified call would come back here. The mutex is not recursive, so a recording
    // method must not call another of these overrides on the same thread.
    void send_sp(SMDVDevice& d, int t, const unsigned char* p, unsigned int n, bool f) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::send_sp(d, t, p, n, f);
    }
    // Sending and saving are locked separately, so this class does not keep the two lists in step.
    // That order has to come from the driver, and the cache test below relies on it.
    void save_history(SMDVDevice& d, const unsigned char* p, unsigned int n) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::save_history(d, p, n);
    }
    void check_threshold_bool(SMDVDevice& d, int level, const std::string& key,
                              const std::string& alarm_id, const std::string& text,
                              const std::string& detail, bool active, unsigned short index) override
    {
        const std::lock_guard<std::mutex> lock(m);
        RecordingServices::check_threshold_bool(d, level, key, alarm_id, text, detail, active,
                                                index);
    }
    // The return value is built before the lock is released.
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
    // Returns a copy of now made under the lock, so the caller holds no reference to the shared
    // value.
    boost::posix_time::ptime local_now() override
    {
        const std::lock_guard<std::mutex> lock(m);
        return now;
    }

    // The tests read the recorded lists without this lock, which is fine only after the other
    // thread has been joined.
    std::mutex m;
};

/** A control request that starts its command but puts no frame on the line:
 *  the host's line is the host's to serialise, the command state is ours. */
struct Request {
    int code;
    std::string input;
    // The expected return value of DeviceIoControl: 0 for an accepted request, -1 for a refused
    // one.
    int returns;
};

TEST(DriverThreads, controlRequestsFromAnotherThreadMeetAPollChain)
{
    // Declared before the device, so it is destroyed after it and outlives every call the device
    // may make.
    LockedServices host;
    VELDRANO dev;
    attach(dev, host);
    dev.b_mode_ = 3;  // remote control sends nothing in this mode
    // Accepted and refused requests are mixed, so the refusing paths run against the poll chain
    // too.
    const std::vector<Request> requests = {
        {310, R"({"signal_id":"6016A2101001","SetValue":"abc"})", -1},
        {320, "601500201001", 0},
        {310, R"({"signal_id":"150800340010","SetValue":"1"})", 0},
        {300, "short", -1},
    };
    // In the order in which the poll chain asks: analog values, status, alarms, parameters.
    const std::vector<unsigned char> answers[] = {
        answer(counting(37, 0x01)), answer(UnitAnswers::status()), answer(UnitAnswers::alarms()),
        answer(UnitAnswers::params())};
    constexpr int kRequests = 2000;
    // The lower bound keeps polling going if the requests finish early; the upper one ends the
    // test if they never do.
    constexpr int kMinCycles = 200;
    constexpr int kMaxCycles = 100000;

    testing::internal::CaptureStdout();
    // Plain bools are enough: only the control thread writes them, and the main thread reads them
    // after join.
    bool results_valid = true;
    bool requests_taken = true;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread control([&] {
        started = true;
        for (int i = 0; i < kRequests; ++i) {
            const Request& r = requests[static_cast<std::size_t>(i) % requests.size()];
            std::int32_t out = 0;
            int written = 0;
            // Once a request has gone wrong, the && skips all later calls. written then stays 0,
            // so results_valid turns false as well.
            requests_taken = requests_taken && dev.DeviceIoControl(r.code, r.input.data(),
                                                                   static_cast<int>(r.input.size()),
                                                                   &out, 4, written) == r.returns;
            // Alternates between 311 and 321 to fetch a control result while polling goes on.
            requests_taken = requests_taken && dev.DeviceIoControl(311 + 10 * (i % 2), nullptr, 0,
                                                                   &out, 4, written) == 0;
            // A result is four bytes, -1 while the command is open and 1 once it is done; any
            // other value points to a broken exchange.
            results_valid = results_valid && written == 4 && (out == -1 || out == 1);
        }
        done = true;
    });
    while (!started) std::this_thread::yield();
    int finished = 0;
    // Poll cycles run as long as the requests come.
    for (int i = 0; i < kMaxCycles && (i < kMinCycles || !done); ++i) {
        // Starts a new poll chain. A control request may take over the command state in the
        // middle, so some cycles do not finish and only a total above zero is required.
        dev.RefreshStatus();
        for (const auto& a : answers)
            if (deliver(dev, a) == 0) ++finished;
    }
    control.join();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(requests_taken);
    EXPECT_TRUE(results_valid);
    EXPECT_GT(finished, 0);
    EXPECT_TRUE(dev.ctrl_result == -1 || dev.ctrl_result == 1);
    // Either one of the four poll steps or the code of a control request, whichever thread wrote
    // last.
    const int state = dev.cmd_state;
    EXPECT_TRUE(state == 1 || state == 2 || state == 3 || state == 4 || state == 300 ||
                state == 310 || state == 320)
        << state;
    EXPECT_EQ(host.sent.size(), host.history.size());
    // Only poll queries may have reached the line, since control requests send nothing in this
    // mode.
    for (const auto& cmd : host.commands) EXPECT_TRUE(cmd.cid2 >= 0x42 && cmd.cid2 <= 0x47);

    // Once the threads are joined the handshake is exact again.
    int written = 0;
    // The request resets the result to -1, and the next answer completes it, so the outcome no
    // longer depends on timing.
    ASSERT_EQ(dev.DeviceIoControl(320, "601500201001", 12, nullptr, 0, written), 0);
    EXPECT_EQ(dev.ctrl_result, -1);
    EXPECT_EQ(deliver(dev, answers[0]), 0);
    EXPECT_EQ(dev.ctrl_result, 1);
}

TEST(DriverThreads, cacheLoadsFromAnotherThreadMeetAPollChainAndEachRoundIsHandedOverOnce)
{
    LockedServices host;
    VELDRANO dev;
    attach(dev, host);
    const std::vector<unsigned char> answers[] = {
        answer(counting(37, 0x01)), answer(UnitAnswers::status()), answer(UnitAnswers::alarms()),
        answer(UnitAnswers::params())};
    // A cached record differs from every polled one in its data id.
    std::vector<unsigned char> cached(130, 0xC5);
    constexpr int kCycles = 300;
    constexpr int kMaxLoads = 20000;

    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    // Atomic because the main thread reads it while the loader counts; refused is read only after
    // join.
    std::atomic<int> loads{0};
    int refused = 0;
    std::thread loader([&] {
        while (!done && loads < kMaxLoads) {
            // A load that is accepted also hands one record to the host, so loads has to match the
            // records found later.
            if (dev.LoadFromCache(cached.data(), static_cast<int>(cached.size())) == 1)
                ++loads;
            else
                ++refused;
        }
    });
    int finished = 0;
    // Cycle i waits for i loads, so cycle 5 starts after five of them or after kMaxLoads attempts,
    // whichever comes first.
    for (int i = 0; i < kCycles; ++i) {
        // Let the loader in between the cycles, not only before or after them.
        for (int w = 0; w < kMaxLoads && loads < i && loads < kMaxLoads; ++w)
            std::this_thread::yield();
        dev.RefreshStatus();
        for (const auto& a : answers)
            if (deliver(dev, a) == 0) ++finished;
    }
    // Must come before join, or the loader would run on until it reaches kMaxLoads.
    done = true;
    loader.join();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(refused, 0);
    // Exact here, unlike with control requests: a load must not disturb the command state of a
    // running cycle.
    EXPECT_EQ(finished, kCycles);
    ASSERT_EQ(host.sent.size(), static_cast<std::size_t>(kCycles + loads));
    // The loop below indexes history by the position in sent, so equal sizes are a condition for
    // going on.
    ASSERT_EQ(host.history.size(), host.sent.size());
    // The driver writes its record an answer at a time, so a cycle that a
    // load fell into carries cached bytes; the rounds of the loads are the
    // cached record itself, and every polled round ends on its own 0x47.
    int from_cache = 0;
    for (std::size_t i = 0; i < host.sent.size(); ++i) {
        const std::vector<unsigned char>& r = host.sent[i].bytes;
        EXPECT_EQ(host.history[i], r) << "round " << i << ": the history entry is another record";
        // Only the first 123 of the 130 bytes are compared, so the last seven may differ from the
        // cache. A polled round cannot match, because its data id is different.
        if (std::equal(r.begin(), r.begin() + 123, cached.begin())) ++from_cache;
    }
    EXPECT_EQ(from_cache, loads.load());
}

}  // namespace
