// SPDX-License-Identifier: MIT
// The built plug-in driven by two host threads at once, in a host that has
// the interface and nothing more. One thread hands a listener the frames of
// numbered rounds; another calls LoadFromCache, RefreshStatus, Get_Value or
// DeviceIoControl; host services call back into the device; a host fills
// rule_values. Or two listeners, each fed by its own thread, whose services
// call into the other device. Whatever the pattern, every record the host
// receives is one whole round, each round arrives once, and the 27 alarm
// points of a round carry the indexes 1..27.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/api/provider.h"
#include "host/minimal/recorded.h"
#include "support/frames.h"

namespace {

using Providers = std::vector<std::shared_ptr<Provider>>;
using Bytes = std::vector<unsigned char>;

constexpr int kRounds = 400;
constexpr unsigned kPoints = 27;
constexpr std::int32_t kDataId = 7;
/** Cached records are numbered from here on; heard rounds from 1. */
constexpr std::uint32_t kCached = 0x40000000;
/** The other thread's calls, at most. */
constexpr int kMaxCalls = 20000;
/** RefreshStatus calls, at most: each may drop the round under way. */
constexpr int kMaxRefreshes = 100;

/** A test not ended by then has hung: a deadlock. */
constexpr std::chrono::seconds kDeadline{120};
/** What a call into a second device from inside a first one's lock writes. */
const std::string kRefusedLine =
    "round lock refused: this thread holds another device's round lock";

constexpr std::size_t kStatusAt = 40;
constexpr std::size_t kStampAt = 123;

/** The record of round n as the host must receive it: status[0..3] hold n,
 *  every other byte from analog to params is n's low byte plus its offset;
 *  reserved is zero, and the stamp is what this host's get_ttime gives,
 *  zeros. A cached record carries another data id and bytes in reserved
 *  and stamp, which the stamp of its round replaces. */
Bytes record_of(std::uint32_t n, std::int32_t data_id = kDataId)
{
    Bytes r(130, 0);
    const std::int32_t id = n >= kCached ? 99 : data_id;
    std::memcpy(r.data(), &id, 4);
    for (std::size_t at = 4; at < 117; ++at) r[at] = static_cast<unsigned char>(n * 31 + at);
    std::memcpy(r.data() + kStatusAt, &n, 4);
    if (n >= kCached)
        for (std::size_t at = 117; at < kStampAt; ++at) r[at] = 0xEE;
    return r;
}

Bytes cached_record(std::uint32_t n)
{
    Bytes r = record_of(n);
    for (std::size_t at = kStampAt; at < 130; ++at) r[at] = 0x5A;
    return r;
}

/** The eight frames of round n: each query and its answer. */
std::vector<Bytes> round_frames(std::uint32_t n)
{
    const Bytes r = record_of(n);
    Bytes analog(36);
    for (std::size_t k = 0; k < 18; ++k) {
        analog[2 * k] = r[5 + 2 * k];  // the wire is big-endian, the record not
        analog[2 * k + 1] = r[4 + 2 * k];
    }
    Bytes status{0xAA};
    status.insert(status.end(), r.begin() + 40, r.begin() + 49);
    Bytes alarms{0x00};
    alarms.insert(alarms.end(), r.begin() + 49, r.begin() + 84);
    const Bytes params(r.begin() + 84, r.begin() + 117);
    return {command(0x43), answer(status), command(0x44), answer(alarms),
            command(0x47), answer(params), command(0x42), answer(analog)};
}

std::uint32_t round_number(const unsigned char* record)
{
    std::uint32_t n = 0;
    std::memcpy(&n, record + kStatusAt, 4);
    return n;
}

/** The host's services: each device's rounds are checked as they are
 *  handed over, and a call back into a device may be made from every
 *  service. */
class Host : public minimal_host::Services {
public:
    void send_sp(SMDVDevice& dev, int type, const unsigned char* data, unsigned int len) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            Device& d = devices_[&dev];
            if (d.open) fault("SendSP inside a round");
            d.open = true;
            d.next_point = 1;
            if (type != 5145 || len != 130) {
                fault("SendSP of type " + std::to_string(type) + ", " + std::to_string(len) +
                      " bytes");
                return;
            }
            d.sent.assign(data, data + len);
            const std::uint32_t n = round_number(data);
            Bytes whole = record_of(n, dev.data_id);
            std::fill(whole.begin() + kStampAt, whole.end(), 0);
            if (d.sent != whole) fault("the record of round " + std::to_string(n) + " not whole");
        }
        call_back(dev);
    }
    void reset(SMDSPDevice& dev) override { call_back(dev); }
    void check_threshold_bool(SMDVDevice& dev, int, const std::string& key, const std::string&,
                              const std::string&, const std::string&, bool,
                              unsigned short index) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            Device& d = devices_[&dev];
            if (!d.open) fault("an alarm point outside a round");
            if (index < 1 || index > kPoints || index != d.next_point)
                fault("alarm point " + std::to_string(index) + " where " +
                      std::to_string(d.next_point) + " was due");
            ++d.next_point;
        }
        // A host's threshold service that adds the rules its batch evaluates.
        if (fill_rules) dev.rule_values.push_back(rule_value{key, key, 1.0f, index});
        call_back(dev);
    }
    bool do_batch_check_threshold(SMDVDevice& dev, const std::vector<rule_value>& rules) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const Device& d = devices_[&dev];
            if (!d.open) fault("a batch outside a round");
            if (d.next_point != kPoints + 1)
                fault(std::to_string(d.next_point - 1) + " alarm points in a round");
            if (rules.size() != (fill_rules ? kPoints : 0))
                fault(std::to_string(rules.size()) + " rules in a round's batch");
        }
        call_back(dev);
        return false;
    }
    void save_history(SMDVDevice& dev, const unsigned char* data, unsigned int len) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            Device& d = devices_[&dev];
            if (!d.open) fault("a history entry outside a round");
            if (Bytes(data, data + len) != d.sent)
                fault("the history entry is not the record sent");
            d.rounds.push_back(round_number(data));
            d.open = false;
        }
        call_back(dev);
    }

    /** The rounds dev stored, in their order. */
    std::vector<std::uint32_t> rounds(const SMDVDevice& dev) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = devices_.find(&dev);
        return it == devices_.end() ? std::vector<std::uint32_t>{} : it->second.rounds;
    }
    std::vector<std::string> faults() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }

    /** Called from every service, on the round's thread, outside the host's lock. */
    std::function<void(SMDVDevice&)> nested;
    bool fill_rules = false;

private:
    struct Device {
        bool open = false;
        unsigned next_point = 1;
        Bytes sent;
        std::vector<std::uint32_t> rounds;
    };

    void call_back(SMDVDevice& dev)
    {
        if (nested) nested(dev);
    }
    void fault(const std::string& what)
    {
        if (faults_.size() < 20) faults_.push_back(what);
    }

    mutable std::mutex mutex_;
    std::map<const SMDVDevice*, Device> devices_;
    std::vector<std::string> faults_;
};

/** The two threads keep pace without waiting on each other for order: the
 *  frames of round n go once the other thread has made n / pace calls, so
 *  its calls fall among the rounds and not all before or after them. */
struct Pace {
    std::atomic<int> rounds{0};  // rounds delivered
    std::atomic<int> calls{0};   // the other thread's calls
    std::atomic<bool> frames_done{false};
    std::atomic<bool> other_done{false};
};

/** What the other thread did; the checks read it once both threads ended. */
struct Other {
    std::uint32_t loaded = 0;  // cached records taken, numbered kCached + 0, 1, ...
    int refreshes = 0;
    int calls = 0;
    std::vector<std::string> faults;
};

using OtherThread = std::function<void(PMBusProtocol&, Pace&, Other&)>;

void load_cache(PMBusProtocol& dev, Pace& pace, Other& o)
{
    for (; o.calls < kMaxCalls && !pace.frames_done; pace.calls = ++o.calls) {
        const Bytes r = cached_record(kCached + o.loaded);
        if (dev.LoadFromCache(r.data(), static_cast<int>(r.size())) == 1)
            ++o.loaded;
        else
            o.faults.push_back("LoadFromCache refused on another thread");
    }
}

/** A RefreshStatus every kRefreshPace rounds, which may drop the round under way. */
constexpr int kRefreshPace = kRounds / kMaxRefreshes;

void refresh_status(PMBusProtocol& dev, Pace& pace, Other& o)
{
    for (; o.refreshes < kMaxRefreshes && !pace.frames_done; pace.calls = ++o.calls) {
        for (int i = 0; i < kMaxCalls && pace.rounds < kRefreshPace * o.refreshes; ++i)
            std::this_thread::yield();
        if (dev.RefreshStatus() != 1) o.faults.push_back("RefreshStatus did not answer 1");
        ++o.refreshes;
    }
}

void get_value(PMBusProtocol& dev, Pace& pace, Other& o)
{
    bool ready = false;
    for (; o.calls < kMaxCalls && !pace.frames_done; pace.calls = ++o.calls) {
        try {
            dev.Get_Value(0, "x");
            o.faults.push_back("Get_Value returned");
        } catch (const std::out_of_range& e) {
            const std::string what = e.what();
            if (what == "数据未就绪") {
                if (ready) o.faults.push_back("not ready again after a round");
            } else if (what == "不支持变量" || what == "数据已超时") {
                ready = true;
            } else {
                o.faults.push_back("Get_Value: " + what);
            }
        }
    }
}

/** Every kind of request, with what DeviceIoControl returns and answers;
 *  the listener never sets the result, so its result codes answer -1. */
struct Request {
    int code;
    std::string input;
    int returns;
    std::int32_t answers;  // in out, when it is written
};
const std::vector<Request> kRequests = {
    {300, std::string("\x07\xEA\x0C\x13\x08\x00\x00", 7), 0, 1},
    {301, "", 0, -1},
    {310, R"({"signal_id":"6016A2101001","SetValue":"245"})", 0, 0},
    {310, R"({"signal_id":"601630A01001","Step":"2"})", 0, 0},
    {310, "not json", -1, 0},
    {311, "", 0, -1},
    {320, "601500201001", 0, 0},
    {321, "", 0, -1},
    {305, "", 0, 2},
};

void device_io_control(PMBusProtocol& dev, Pace& pace, Other& o)
{
    for (; o.calls < kMaxCalls && !pace.frames_done; pace.calls = ++o.calls) {
        const Request& r = kRequests[static_cast<std::size_t>(o.calls) % kRequests.size()];
        std::int32_t out = 0;
        int written = 0;
        const int result = dev.DeviceIoControl(r.code, r.input.data(),
                                               static_cast<int>(r.input.size()), &out, 4, written);
        const bool answers = r.code == 300 || r.code % 10 == 1 || r.code == 305;
        if (result != r.returns || (answers && (written != 4 || out != r.answers)))
            o.faults.push_back("request " + std::to_string(r.code) + " returned " +
                               std::to_string(result) + ", answered " + std::to_string(out));
    }
}

/** Calls from inside a round's services, on its own thread: none may wait
 *  for the round, and the cache load is refused. */
struct NestedCalls {
    std::atomic<int> loads_refused{0};
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};

    void operator()(SMDVDevice& dev)
    {
        ++calls;
        const Bytes r = cached_record(kCached - 1);
        if (dev.LoadFromCache(r.data(), static_cast<int>(r.size())) == 0)
            ++loads_refused;
        else
            ++wrong;
        try {
            dev.Get_Value(0, "x");
            ++wrong;
        } catch (const std::out_of_range& e) {
            if (std::string(e.what()) != "不支持变量") ++wrong;
        }
        std::int32_t out = 0;
        int written = 0;
        if (dev.DeviceIoControl(311, nullptr, 0, &out, 4, written) != 0 || out != -1) ++wrong;
    }
};

struct Pattern {
    const char* name;
    OtherThread other;
    int pace;  // rounds per call of the other thread
    bool nested;
    bool fill_rules;
};

/** Ends the test program with a message when a test has not ended by the
 *  deadline, in place of a run that hangs. */
class Watchdog {
public:
    explicit Watchdog(std::string what)
        : what_(std::move(what)), thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (ended_.wait_for(lock, kDeadline, [this] { return done_; })) return;
              std::fprintf(stderr, "%s: not ended after %lld s, a deadlock\n", what_.c_str(),
                           static_cast<long long>(kDeadline.count()));
              std::_Exit(1);
          })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is built
};

/** How often kRefusedLine stands in a captured console. The line is
 *  written whole, but another thread's line may be cut around it. */
long refused_lines(const std::string& console)
{
    const std::string line = kRefusedLine + '\n';
    long count = 0;
    for (std::size_t at = console.find(line); at != std::string::npos;
         at = console.find(line, at + line.size()))
        ++count;
    return count;
}

/** The built plug-in, loaded as a host loads it. */
class Plugin : public testing::Test {
protected:
    void SetUp() override
    {
        so_ = ::dlopen(VELDRANO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(so_, nullptr) << ::dlerror();
        const auto get_providers = reinterpret_cast<Providers (*)()>(::dlsym(so_, "get_providers"));
        ASSERT_NE(get_providers, nullptr) << ::dlerror();
        providers_ = get_providers();
        ASSERT_EQ(providers_.size(), 1u);
    }
    void TearDown() override
    {
        minimal_host::use_services(nullptr);
        providers_.clear();
        if (so_ != nullptr) {
            EXPECT_EQ(::dlclose(so_), 0);
        }
    }

    std::unique_ptr<SMDSPDevice> create() const
    {
        const auto& provider = dynamic_cast<const SMDSPDeviceProvider&>(*providers_[0]);
        return std::unique_ptr<SMDSPDevice>(provider.create());
    }

    void* so_ = nullptr;
    Providers providers_;
};

class TwoThreads : public Plugin, public testing::WithParamInterface<Pattern> {};

TEST_P(TwoThreads, everyRecordIsOneWholeRoundAndEachRoundArrivesOnce)
{
    const Pattern& p = GetParam();
    const Watchdog watchdog(p.name);
    Host host;
    NestedCalls nested;
    host.fill_rules = p.fill_rules;
    if (p.nested) host.nested = std::ref(nested);
    minimal_host::use_services(&host);
    std::unique_ptr<SMDSPDevice> owned = create();
    ASSERT_NE(owned, nullptr);
    auto& dev = dynamic_cast<PMBusProtocol&>(*owned);
    dev.data_id = kDataId;

    std::vector<std::vector<Bytes>> rounds;
    for (std::uint32_t n = 1; n <= kRounds; ++n) rounds.push_back(round_frames(n));

    testing::internal::CaptureStdout();
    Pace pace;
    Other other;
    std::thread second([&] {
        p.other(dev, pace, other);
        pace.other_done = true;
    });
    std::vector<std::uint32_t> completed;  // rounds whose closing frame answered 0
    for (int n = 1; n <= kRounds; ++n) {
        for (int i = 0; i < kMaxCalls && !pace.other_done && pace.calls < n / p.pace; ++i)
            std::this_thread::yield();
        for (const Bytes& frame : rounds[static_cast<std::size_t>(n - 1)])
            if (deliver(dev, frame) == 0) completed.push_back(static_cast<std::uint32_t>(n));
        pace.rounds = n;
    }
    pace.frames_done = true;
    second.join();
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(host.faults(), std::vector<std::string>{});
    EXPECT_EQ(other.faults, std::vector<std::string>{});
    if (other.refreshes == 0)
        EXPECT_EQ(completed.size(), static_cast<std::size_t>(kRounds));
    else
        EXPECT_GE(completed.size(), static_cast<std::size_t>(kRounds - other.refreshes));
    // Each heard round and each cached record once; the heard ones in order.
    std::vector<std::uint32_t> heard;
    std::set<std::uint32_t> cached;
    for (const std::uint32_t n : host.rounds(dev)) {
        if (n < kCached)
            heard.push_back(n);
        else
            EXPECT_TRUE(cached.insert(n).second) << "cached record " << n - kCached << " twice";
    }
    EXPECT_EQ(heard, completed);
    EXPECT_EQ(cached.size(), other.loaded);
    if (!cached.empty()) {
        EXPECT_EQ(*cached.rbegin(), kCached + other.loaded - 1);
    }
    EXPECT_EQ(host.rounds(dev).size(), completed.size() + other.loaded);
    if (p.nested) {
        // Five services a round, each with its three calls back.
        EXPECT_EQ(nested.calls, static_cast<int>(host.rounds(dev).size() * (kPoints + 4)));
        EXPECT_EQ(nested.loads_refused, nested.calls.load());
        EXPECT_EQ(nested.wrong, 0);
    }
    EXPECT_TRUE(dev.rule_values.empty());
    // A call back into the same device is refused without a line.
    EXPECT_EQ(refused_lines(console), 0);
    std::cout << p.name << ": " << completed.size() << " heard rounds, " << other.loaded
              << " cached, " << other.calls << " calls on the other thread\n";
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, TwoThreads,
    testing::Values(Pattern{"LoadFromCache", load_cache, 1, false, false},
                    Pattern{"RefreshStatus", refresh_status, kRefreshPace, false, false},
                    Pattern{"Get_Value", get_value, 1, false, false},
                    Pattern{"DeviceIoControl", device_io_control, 1, false, false},
                    Pattern{"nested", load_cache, 1, true, false},
                    Pattern{"rule_values", load_cache, 1, false, true},
                    Pattern{"nested_rule_values", device_io_control, 1, true, true}),
    [](const testing::TestParamInfo<Pattern>& p) { return std::string(p.param.name); });

/** Calls into another device from every service of a device's round, on
 *  the round's thread: each is refused at once, without waiting for the
 *  other device's lock, and changes nothing. */
struct CrossCalls {
    /** The device each device's services call; set before the threads start. */
    std::map<const SMDVDevice*, PMBusProtocol*> into;
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};

    void operator()(SMDVDevice& dev)
    {
        const auto it = into.find(&dev);
        if (it == into.end()) return;
        PMBusProtocol& other = *it->second;
        ++calls;
        const Bytes r = cached_record(kCached);
        if (other.LoadFromCache(r.data(), static_cast<int>(r.size())) != 0) ++wrong;
        // The other device's rx_frame is its own thread's: a refused call reads nothing.
        if (other.process_payload() != 1) ++wrong;
        if (other.RefreshStatus() != 1) ++wrong;
        if (other.process_error() != 1) ++wrong;
    }
};

struct Direction {
    const char* name;
    bool b_calls_a;  // as well as a calling b
};

class TwoDevices : public Plugin, public testing::WithParamInterface<Direction> {};

constexpr int kCrossRounds = 100;

TEST_P(TwoDevices, aCallIntoAnotherDeviceFromARoundIsRefusedWithoutWaiting)
{
    const Direction& d = GetParam();
    const Watchdog watchdog(d.name);
    Host host;
    CrossCalls cross;
    host.nested = std::ref(cross);
    minimal_host::use_services(&host);
    std::unique_ptr<SMDSPDevice> owned_a = create();
    std::unique_ptr<SMDSPDevice> owned_b = create();
    ASSERT_NE(owned_a, nullptr);
    ASSERT_NE(owned_b, nullptr);
    auto& a = dynamic_cast<PMBusProtocol&>(*owned_a);
    auto& b = dynamic_cast<PMBusProtocol&>(*owned_b);
    a.data_id = kDataId;
    b.data_id = kDataId + 1;
    cross.into[&a] = &b;
    if (d.b_calls_a) cross.into[&b] = &a;

    std::vector<std::vector<Bytes>> rounds;
    for (std::uint32_t n = 1; n <= kCrossRounds; ++n) rounds.push_back(round_frames(n));
    // Each device's frames on its own thread, both starting at once.
    std::atomic<int> waiting{2};
    const auto feed = [&](PMBusProtocol& dev, std::vector<std::uint32_t>& completed) {
        --waiting;
        for (int i = 0; i < kMaxCalls && waiting > 0; ++i) std::this_thread::yield();
        for (std::uint32_t n = 1; n <= kCrossRounds; ++n)
            for (const Bytes& frame : rounds[n - 1])
                if (deliver(dev, frame) == 0) completed.push_back(n);
    };

    testing::internal::CaptureStdout();
    std::vector<std::uint32_t> completed_a;
    std::vector<std::uint32_t> completed_b;
    std::thread second([&] { feed(b, completed_b); });
    feed(a, completed_a);
    second.join();
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(host.faults(), std::vector<std::string>{});
    EXPECT_EQ(cross.wrong, 0);
    // Five services a round, each calling once into the other device; four
    // refused calls there, each with its line.
    const int calling_rounds = kCrossRounds * (d.b_calls_a ? 2 : 1);
    EXPECT_EQ(cross.calls, calling_rounds * static_cast<int>(kPoints + 4));
    EXPECT_EQ(refused_lines(console), 4L * cross.calls);
    // Every round of each device once, in order, and no cached record: the
    // refused calls changed nothing.
    std::vector<std::uint32_t> all(kCrossRounds);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint32_t>(i + 1);
    EXPECT_EQ(completed_a, all);
    EXPECT_EQ(completed_b, all);
    EXPECT_EQ(host.rounds(a), all);
    EXPECT_EQ(host.rounds(b), all);
}

INSTANTIATE_TEST_SUITE_P(Directions, TwoDevices,
                         testing::Values(Direction{"a_to_b", false}, Direction{"both_ways", true}),
                         [](const testing::TestParamInfo<Direction>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
