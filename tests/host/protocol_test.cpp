// SPDX-License-Identifier: MIT
#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/queries.h"
#include "host/api/serial_device.h"
#include "host/standin/device_state.h"
#include "host/standin/frame.h"
#include "host/standin/line.h"
#include "support/frames.h"
#include "support/param_names.h"
#include "support/recording_services.h"

namespace {

using Bytes = std::vector<unsigned char>;

/** Records what the protocol layer hands the device. */
class TestDevice : public PMBusProtocol {
public:
    // Copies the frame rather than keeping the pointer, because the protocol layer sets rx_frame
    // back to null once this call is over. The copy also lets a test inspect several frames after
    // one feed().
    int process_payload() override
    {
        EXPECT_NE(rx_frame, nullptr);
        // LENID sits low byte first at offsets 4 and 5 and counts hex characters, two per INFO
        // byte. For kAnswerDecoded it is 0x04 | (0x00 << 8) = 4, so the copy is 6 header bytes
        // plus 4 / 2 = 2 INFO bytes, 8 in all.
        const std::size_t lenid = rx_frame[4] | (rx_frame[5] << 8);
        payloads.emplace_back(rx_frame, rx_frame + 6 + lenid / 2);
        // Thrown only after the frame is recorded, so the exception leaves from inside
        // process_payload while rx_frame is still set.
        if (throw_in_payload) throw std::runtime_error("device failure");
        return 1;
    }
    int process_error() override
    {
        ++errors;
        return 1;
    }
    using PMBusProtocol::LoadFromCache;
    // Declaring this overload would hide any others of the same name in the base class; the
    // using-declaration above keeps them callable.
    int LoadFromCache(const unsigned char*, int) override { return 0; }
    void RoundDone() override {}
    // Passes the text to process() as one chunk and returns its result, the number of bytes
    // consumed. A frame may be split over several calls, since the line keeps its state between
    // them.
    int feed(const std::string& s)
    {
        Bytes b(s.begin(), s.end());
        return process(b.data(), static_cast<unsigned int>(b.size()));
    }

    std::vector<Bytes> payloads;
    int errors = 0;
    bool throw_in_payload = false;
};

/** Recording services that also keep the bytes put on the line. */
class LineServices : public RecordingServices {
public:
    // Adds one entry per call, so the size of line tells how many frames were sent and not only
    // which bytes.
    void send_data(SMDSPDevice&, const unsigned char* data, unsigned int len) override
    {
        line.emplace_back(data, data + len);
    }
    std::vector<Bytes> line;
};

// Nests the given object under the "protocol" key, the shape InitSetting reads; errors then name a
// key by its full path, such as protocol.adr.
Json::Value protocol_settings(const Json::Value& protocol)
{
    Json::Value s(Json::objectValue);
    s["protocol"] = protocol;
    return s;
}

struct ProtocolTest : ::testing::Test {
    // Attaching happens in the constructor body because members are constructed before it runs, so
    // host and dev both exist by then.
    ProtocolTest() { attach(dev, host); }
    standin::DeviceState& state() { return standin::state_of(dev); }
    standin::Line& line() { return standin::line_of(dev); }
    LineServices host;
    TestDevice dev;
};

// On the wire the length field is C004: LENID 004 with a check digit in front, the negated digit
// sum modulo 16, 16 - 4 = 12 = C. CHKSUM is the negated 16-bit sum of the characters between "~"
// and itself: they add up to 0x32A, and 0x10000 - 0x32A = 0xFCD6.
const std::string kAnswer = "~20016000C0041234FCD6\r";    // ADR 01, RTN 0, INFO 12 34
// One address digit is higher by one, so the sum grows by one and CHKSUM drops from FCD6 to FCD5.
const std::string kOtherAdr = "~20026000C0041234FCD5\r";  // the same for ADR 02
const std::string kDamaged = "~20016000C0041234FCD7\r";   // bad CHKSUM
// The decoded form drops the check digit of the length and both CHKSUM bytes, and holds LENID as
// 04 00, low byte first.
const Bytes kAnswerDecoded{0x20, 0x01, 0x60, 0x00, 0x04, 0x00, 0x12, 0x34};

// Builds a valid frame of either direction: cid2 is the command code in a command and the return
// code in an answer, so frame(1, 0x43) asks and frame(1, 0x00, 9) answers.
std::string frame(std::uint8_t adr, std::uint8_t cid2, std::size_t info_bytes = 0)
{
    const Bytes info(info_bytes, 0x5A);
    // encode_frame writes through a bare pointer, so the string must already have its full encoded
    // length.
    std::string out(yd::encoded_size(info.size()), '\0');
    yd::encode_frame(0x20, adr, 0x60, cid2, info.data(), info.size(),
                     reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

/** What the line should have counted at one address. */
struct Heard {
    // The cases fill these fields by position, so their order matters. A damaged frame counts in
    // bad_frames and not in frames, while a good frame at an address without a device counts in
    // both frames and no_device.
    std::uint64_t frames = 0, bad_frames = 0, no_device = 0;
    std::uint32_t commands_0x43 = 0;
    std::uint32_t answers_to_0x43 = 0;  // RTN 0, 9 INFO bytes
};

struct CountsCase {
    const char* name;
    std::string line;                     // fed to the device at address 1
    std::map<std::uint8_t, Heard> heard;  // every other address reads zero
};

void PrintTo(const CountsCase& c, std::ostream* os)
{
    *os << c.name;
}

/** A 0x43 command to each address of adrs, each answered with 9 INFO bytes. */
std::string asked_and_answered(const std::vector<int>& adrs)
{
    std::string out;
    for (const int a : adrs) {
        const auto adr = static_cast<std::uint8_t>(a);
        // The answer must directly follow its command: it carries no command code of its own, so
        // the line can only credit it to the command heard before it at that address. Addresses
        // {7, 7} give 4 frames, 2 commands and 2 answers.
        out += frame(adr, 0x43) + frame(adr, 0x00, 9);
    }
    return out;
}

CountsCase every_address()
{
    CountsCase c{"everyAddressHeardOnceEach", "", {}};
    std::vector<int> all;
    // Counts down so that the addresses are first heard in the reverse of their numeric order; the
    // counts must not depend on that order.
    for (int a = 255; a >= 0; --a) all.push_back(a);
    c.line = asked_and_answered(all);
    for (int a = 0; a < 256; ++a)
        c.heard[static_cast<std::uint8_t>(a)] = {2, 0, a == 1 ? 0u : 2u, 1, 1};
    return c;
}

// Changes the last CHKSUM digit, the character just before the closing carriage return. The new
// character is always different and still a hex digit, so only the sum is wrong and the address
// stays readable.
std::string damaged(std::string f)
{
    f[f.size() - 2] = f[f.size() - 2] == '0' ? '1' : '0';
    return f;
}

class LineCounts : public ProtocolTest, public ::testing::WithParamInterface<CountsCase> {};

TEST_P(LineCounts, anAddressReadsWhatWasHeardAtItAndOneNeverHeardReadsZero)
{
    const CountsCase& c = GetParam();
    dev.feed(c.line);
    const standin::Line& l = line();
    // Walks all 256 addresses, not just the ones in the case, so a count booked at the wrong
    // address fails too.
    for (int a = 0; a < 256; ++a) {
        const auto adr = static_cast<std::uint8_t>(a);
        const auto it = c.heard.find(adr);
        const Heard want = it != c.heard.end() ? it->second : Heard{};
        const standin::AddressCounts& got = l.counts(adr);
        EXPECT_EQ(got.frames, want.frames) << "address " << a;
        EXPECT_EQ(got.bad_frames, want.bad_frames) << "address " << a;
        EXPECT_EQ(got.no_device, want.no_device) << "address " << a;
        EXPECT_EQ(got.command_count(0x43), want.commands_0x43) << "address " << a;
        // Sums over all slots, so the check does not depend on which slot holds the answers. Slots
        // with a zero count are skipped because their command and length mean nothing here.
        std::uint32_t answers = 0;
        for (const standin::AnswerKind& k : got.answers)
            if (k.count != 0) {
                EXPECT_EQ(k.command, 0x43) << "address " << a;
                EXPECT_EQ(k.info, 9) << "address " << a;
                answers += k.count;
            }
        EXPECT_EQ(answers, want.answers_to_0x43) << "address " << a;
        EXPECT_EQ(got.other_answers, 0u) << "address " << a;
        // Holds even when nothing was heard: the device is found at its default address 1 from
        // attaching alone.
        EXPECT_EQ(l.device_at(adr), a == 1 ? &dev : nullptr) << "address " << a;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Heard, LineCounts,
    ::testing::Values(
        CountsCase{"nothingHeard", "", {}},
        // Heard at an address with no device; the device's own heard nothing.
        CountsCase{"oneOtherAddress", asked_and_answered({7, 7}), {{7, {4, 0, 4, 2, 2}}}},
        CountsCase{"theDevicesAddressAndTwoOthers",
                   asked_and_answered({1, 200, 1, 0}),
                   {{1, {4, 0, 0, 2, 2}}, {200, {2, 0, 2, 1, 1}}, {0, {2, 0, 2, 1, 1}}}},
        CountsCase{"damagedFramesWhoseAdrCanBeRead",
                   damaged(frame(9, 0x43)) + damaged(frame(1, 0x00, 9)),
                   {{9, {0, 1, 0, 0, 0}}, {1, {0, 1, 0, 0, 0}}}},
        every_address()),
    ByName());

TEST_F(ProtocolTest, GoodFrameReachesProcessPayloadAndRxFrameIsClearedAfterwards)
{
    // The cut falls inside the frame, after "~20016000". All 5 + 9 = 14 bytes are consumed
    // although no frame is complete, and the rest arrives in the next feed.
    EXPECT_EQ(dev.feed("noise" + kAnswer.substr(0, 9)), 14);
    EXPECT_TRUE(dev.payloads.empty());
    dev.feed(kAnswer.substr(9));
    ASSERT_EQ(dev.payloads.size(), 1u);
    EXPECT_EQ(dev.payloads[0], kAnswerDecoded);
    EXPECT_EQ(dev.rx_frame, nullptr);
    EXPECT_EQ(dev.errors, 0);
    EXPECT_EQ(line().stats().skipped_bytes, 5u);
}

TEST_F(ProtocolTest, DamagedFrameCallsProcessErrorAndOtherAdrNothing)
{
    dev.feed(kDamaged + kOtherAdr + kAnswer);
    EXPECT_EQ(dev.errors, 1);
    ASSERT_EQ(dev.payloads.size(), 1u);
    EXPECT_EQ(dev.payloads[0], kAnswerDecoded);
    // The two good frames count here, including the one for ADR 02, which is counted again in
    // other_adr_frames; the damaged one appears only in bad_frames.
    EXPECT_EQ(line().stats().frames, 2u);
    EXPECT_EQ(line().stats().other_adr_frames, 1u);
    EXPECT_EQ(line().stats().bad_frames, 1u);
}

TEST_F(ProtocolTest, EndOfInputInsideAFrameGivesOneProcessError)
{
    dev.feed(kAnswer + "~2001600");
    line().end_of_input();
    // The second call finds no open frame and must not report another error.
    line().end_of_input();
    EXPECT_EQ(dev.errors, 1);
    EXPECT_EQ(dev.payloads.size(), 1u);
    EXPECT_FALSE(line().in_frame());
}

TEST_F(ProtocolTest, RxFrameIsClearedWhenTheDeviceThrows)
{
    dev.throw_in_payload = true;
    EXPECT_THROW(dev.feed(kAnswer), std::runtime_error);
    EXPECT_EQ(dev.rx_frame, nullptr);
}

TEST_F(ProtocolTest, InitSettingReadsVerAdrAndDropEchoAndTheLineHandsTheDeviceItsAdr)
{
    Json::Value p;
    p["ver"] = "0x21";
    p["adr"] = 2;
    p["drop_echo"] = true;
    dev.InitSetting(protocol_settings(p));
    EXPECT_EQ(state().ver, 0x21);
    EXPECT_EQ(state().adr, 0x02);
    EXPECT_TRUE(state().drop_echo);
    EXPECT_FALSE(state().any_adr);
    // Both frames carry VER 20 while the setting is 0x21, so the second one arriving shows that
    // reception goes by ADR and does not compare VER.
    dev.feed(kAnswer + kOtherAdr);
    ASSERT_EQ(dev.payloads.size(), 1u);
    EXPECT_EQ(dev.payloads[0][1], 0x02);
}

TEST_F(ProtocolTest, InitSettingDefaultsAndIgnoresValuesOfAnotherType)
{
    // Each value has a JSON type its key does not take, which leaves the default in place. A
    // string or whole number that is no byte is refused instead, as the test of refused addresses
    // shows.
    Json::Value p;
    p["ver"] = Json::Value(Json::arrayValue);
    p["adr"] = 1.5;
    p["drop_echo"] = "yes";
    dev.InitSetting(protocol_settings(p));
    EXPECT_EQ(state().ver, 0x20);
    EXPECT_EQ(state().adr, 0x01);
    EXPECT_FALSE(state().drop_echo);
    EXPECT_FALSE(state().any_adr);
}

TEST_F(ProtocolTest, AdrAnyTakesEveryAddressAndKeepsTheSendingAddress)
{
    Json::Value p;
    p["adr"] = "any";
    dev.InitSetting(protocol_settings(p));
    EXPECT_TRUE(state().any_adr);
    // "any" widens reception only; the address used for sending stays at its default.
    EXPECT_EQ(state().adr, 0x01);
    dev.feed(kOtherAdr + kAnswer);
    EXPECT_EQ(dev.payloads.size(), 2u);
}

TEST_F(ProtocolTest, InitSettingRefusesAStringOrNumberThatIsNotAByteNamingTheKey)
{
    for (const Json::Value& bad :
         {Json::Value("x1"), Json::Value("0x100"), Json::Value("12z"), Json::Value(""),
          Json::Value("-1"), Json::Value(256), Json::Value(-1)}) {
        Json::Value p;
        p["adr"] = bad;
        try {
            dev.InitSetting(protocol_settings(p));
            ADD_FAILURE() << "accepted " << bad.toStyledString();
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("protocol.adr: not a byte number"),
                      std::string::npos)
                << e.what();
        }
        // A refused value leaves the state untouched, so each round of the loop starts from the
        // default address.
        EXPECT_EQ(state().adr, 0x01);
    }
}

TEST_F(ProtocolTest, WritePmbusCmdReportsTheRequestAndSendsItsEncodedFrame)
{
    Json::Value p;
    p["ver"] = 0x21;
    p["adr"] = "0x0A";
    dev.InitSetting(protocol_settings(p));
    const unsigned char info[] = {0x07, 0xEA, 0x0C, 0x12, 0x0A, 0x1E, 0x05};
    // Seven INFO bytes make LENID 14 = 00E with check digit 16 - 14 = 2, hence "200E" in the
    // frame. The return value is the encoded length: 18 fixed characters plus 2 * 7 = 32.
    EXPECT_EQ(dev.write_pmbus_cmd(0x60, 0x4E, info, 7), 32);
    ASSERT_EQ(host.commands.size(), 1u);
    EXPECT_EQ(host.commands[0], (RecordingServices::Command{0x60, 0x4E, Bytes(info, info + 7)}));
    ASSERT_EQ(host.line.size(), 1u);
    const std::string sent(host.line[0].begin(), host.line[0].end());
    EXPECT_EQ(sent, "~210A604E200E07EA0C120A1E05FA67\r");
    EXPECT_EQ(std::string(line().last_sent(), line().last_sent() + line().last_sent_size()), sent);
}

TEST_F(ProtocolTest, WritePmbusCmdSendsNothingForALengthOutOfRange)
{
    const unsigned char info[1] = {0};
    EXPECT_EQ(dev.write_pmbus_cmd(0x60, 0x45, info, -1), 0);
    // One byte over the maximum is refused like a negative length: the result is 0, and the
    // request is not even reported to the host.
    EXPECT_EQ(dev.write_pmbus_cmd(0x60, 0x45, info, static_cast<int>(yd::kMaxInfo) + 1), 0);
    EXPECT_TRUE(host.commands.empty());
    EXPECT_TRUE(host.line.empty());
}

TEST_F(ProtocolTest, WithDropEchoTheEchoOfTheSentFrameIsDroppedOnceAndTheAnswerKept)
{
    state().drop_echo = true;
    dev.write_pmbus_cmd(0x60, 0x42);
    const std::string echo(host.line[0].begin(), host.line[0].end());
    // The first echo matches the frame just sent and uses up the expectation. The second is an
    // ordinary frame for address 1 and so reaches the device.
    dev.feed(echo + kAnswer + echo);
    ASSERT_EQ(dev.payloads.size(), 2u);
    EXPECT_EQ(dev.payloads[0], kAnswerDecoded);
    EXPECT_EQ(dev.payloads[1][3], 0x42) << "only the echo of the frame just sent is dropped";
    EXPECT_EQ(dev.errors, 0);
}

TEST_F(ProtocolTest, WithoutDropEchoTheEchoReachesTheDevice)
{
    dev.write_pmbus_cmd(0x60, 0x42);
    const std::string echo(host.line[0].begin(), host.line[0].end());
    dev.feed(echo + kAnswer);
    ASSERT_EQ(dev.payloads.size(), 2u);
    // Offset 3 is CID2. The echo carries the device's own address, so it is delivered like any
    // other frame and shows the command code where an answer has its return code.
    EXPECT_EQ(dev.payloads[0][3], 0x42);
}

TEST_F(ProtocolTest, ALate0x42AnswerBeforeThe0x43AnswerIsWithheldAndTheStatusTaken)
{
    // The master asks 0x42, times out, asks 0x43; the 0x42 answer comes
    // then, and the 0x43 answer after it.
    dev.feed(frame(1, 0x42) + frame(1, 0x43) + frame(1, 0, query::kAnalogSize) +
             frame(1, 0, query::kStatusSize));
    EXPECT_EQ(dev.errors, 0);
    ASSERT_EQ(dev.payloads.size(), 3u);
    EXPECT_EQ(dev.payloads[0][3], 0x42);
    EXPECT_EQ(dev.payloads[1][3], 0x43);
    EXPECT_EQ(dev.payloads[2].size(), 6u + query::kStatusSize) << "the 0x43 answer is handed over";
    const standin::AddressCounts& c = line().counts(1);
    EXPECT_EQ(c.withheld, 1u);
    EXPECT_EQ(c.withheld_to, 0x42);
    EXPECT_EQ(c.withheld_before, 0x43);
    EXPECT_EQ(c.withheld_late_ms, -1) << "a line never given the time knows no lateness";
    EXPECT_EQ(c.frames, 4u);
    EXPECT_EQ(c.stray_answers, 0u);
    for (const standin::AnswerKind& k : c.answers)
        EXPECT_FALSE(k.count != 0 && k.info == query::kAnalogSize)
            << "the withheld answer is not counted among the answers";
}

TEST_F(ProtocolTest, AnAnswerHeldIsHandedOverAtTheEndOfInputAndWhenReleased)
{
    dev.feed(frame(1, 0x42) + frame(1, 0x43) + frame(1, 0, query::kAnalogSize));
    EXPECT_TRUE(line().holding());
    EXPECT_EQ(dev.payloads.size(), 2u) << "the next frame tells whether it is late";
    line().release_held();
    EXPECT_FALSE(line().holding());
    ASSERT_EQ(dev.payloads.size(), 3u);
    EXPECT_EQ(dev.payloads[2].size(), 6u + query::kAnalogSize);

    dev.feed(frame(1, 0x42) + frame(1, 0x43) + frame(1, 0, query::kAnalogSize));
    line().end_of_input();
    EXPECT_EQ(dev.payloads.size(), 6u);
    EXPECT_EQ(line().counts(1).withheld, 0u);
}

TEST_F(ProtocolTest, ADeviceOfAnyAddressHearsAnAnswerHeldBeforeItsNextFrameOfAnotherAddress)
{
    state().any_adr = true;
    line().readdress();
    dev.feed(frame(1, 0x42) + frame(1, 0x43) + frame(1, 0, query::kAnalogSize) + frame(2, 0x44) +
             frame(1, 0, query::kStatusSize));
    ASSERT_EQ(dev.payloads.size(), 5u);
    const std::vector<std::pair<int, int>> heard = {
        {1, 0x42}, {1, 0x43}, {1, 0}, {2, 0x44}, {1, 0}};
    for (std::size_t k = 0; k < heard.size(); ++k) {
        EXPECT_EQ(dev.payloads[k][1], heard[k].first) << k;
        EXPECT_EQ(dev.payloads[k][3], heard[k].second) << k;
    }
    EXPECT_EQ(dev.payloads[2].size(), 6u + query::kAnalogSize) << "in the order heard";
    EXPECT_EQ(line().counts(1).withheld, 0u);
}

TEST_F(ProtocolTest, TheLatenessOfAWithheldAnswerIsFromItsQueryToItsArrival)
{
    const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    line().set_time(t0);
    dev.feed(frame(1, 0x43));
    line().set_time(t0 + std::chrono::milliseconds(500));
    dev.feed(frame(1, 0x44));
    line().set_time(t0 + std::chrono::milliseconds(700));
    dev.feed(frame(1, 0, query::kStatusSize) + frame(1, 0, query::kAlarmsSize));
    EXPECT_EQ(line().counts(1).withheld, 1u);
    EXPECT_EQ(line().counts(1).withheld_late_ms, 700);
}

/** One frame of a scripted conversation: a command (cid2 0x41..0x7F) or an
 *  answer (RTN, INFO size and fill), or a damaged frame. */
struct Heard1 {
    std::uint8_t adr;
    std::uint8_t cid2;  // command, or RTN of an answer
    std::size_t info;
    unsigned char fill = 0x5A;
    std::uint8_t cid1 = 0x60;
    bool damaged = false;
};

std::string heard(const Heard1& h)
{
    const Bytes info(h.info, h.fill);
    std::string out(yd::encoded_size(info.size()), '\0');
    yd::encode_frame(0x20, h.adr, h.cid1, h.cid2, info.data(), info.size(),
                     reinterpret_cast<unsigned char*>(out.data()));
    if (h.damaged) out[out.size() - 2] ^= 0x01;  // a CHKSUM digit
    return out;
}

struct WithheldCase {
    const char* name;
    std::vector<Heard1> line;
    std::vector<std::size_t> withheld;  // indexes of the frames not handed over
};

void PrintTo(const WithheldCase& c, std::ostream* os)
{
    *os << c.name;
}

class LateAnswers : public ::testing::TestWithParam<WithheldCase> {};

// Only the order of frames withholds an answer: two queries with no answer
// between them, then two different answers of exactly the sizes their
// queries' answers have, the earlier query's first. Every other frame
// reaches the device, in the order heard.
TEST_P(LateAnswers, onlyTheOrderEvidenceWithholdsAnAnswer)
{
    const WithheldCase& c = GetParam();
    TestDevice a, b;
    LineServices host;
    attach(a, host);
    attach(b, host);
    standin::state_of(b).adr = 2;
    standin::line_of(a).add(b);
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < c.line.size(); ++i) {
        const Heard1& h = c.line[i];
        a.feed(heard(h));
        const bool withheld =
            std::find(c.withheld.begin(), c.withheld.end(), i) != c.withheld.end();
        // VER 0x20, ADR 1, as the line hands the device its frames.
        if (h.adr == 1 && !h.damaged && !withheld)
            expected.push_back(decoded(h.cid1, h.cid2, Bytes(h.info, h.fill)));
    }
    standin::line_of(a).end_of_input();
    EXPECT_EQ(a.payloads, expected);
    EXPECT_EQ(standin::line_of(a).counts(1).withheld, c.withheld.size());
    EXPECT_FALSE(standin::line_of(a).holding());
}

constexpr std::size_t kAnalog = query::kAnalogSize, kPolled = query::kPolledAnalogSize,
                      kStatus = query::kStatusSize, kAlarms = query::kAlarmsSize,
                      kParams = query::kParamsSize;

std::vector<Heard1> cycles(int n, std::size_t extra_params)
{
    std::vector<Heard1> out;
    for (int i = 0; i < n; ++i)
        for (const Heard1& h : std::vector<Heard1>{{1, 0x43, 0},
                                                   {1, 0, kStatus},
                                                   {1, 0x44, 0},
                                                   {1, 0, kAlarms},
                                                   {1, 0x47, 0},
                                                   {1, 0, kParams + extra_params},
                                                   {1, 0x42, 0},
                                                   {1, 0, kAnalog}})
            out.push_back(h);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Conversations, LateAnswers,
    ::testing::Values(
        WithheldCase{"late0x42Before0x43Answer",
                     {{1, 0x42, 0}, {1, 0x43, 0}, {1, 0, kAnalog}, {1, 0, kStatus}},
                     {2}},
        WithheldCase{"late0x43Before0x44AnswerOfTheSameSizeAs0x42",
                     {{1, 0x43, 0}, {1, 0x44, 0}, {1, 0, kStatus}, {1, 0, kAlarms}},
                     {2}},
        WithheldCase{"late0x42Before0x44AnswerOfTheSameSize",
                     {{1, 0x42, 0}, {1, 0x44, 0}, {1, 0, kAnalog, 0x11}, {1, 0, kAlarms, 0x22}},
                     {2}},
        WithheldCase{"lateWithADataFlag",
                     {{1, 0x42, 0}, {1, 0x47, 0}, {1, 0, kAnalog + 1}, {1, 0, kParams}},
                     {2}},
        WithheldCase{"theLastTwoOfThreeUnansweredQueries",
                     {{1, 0x42, 0}, {1, 0x43, 0}, {1, 0x44, 0}, {1, 0, kStatus}, {1, 0, kAlarms}},
                     {3}},
        WithheldCase{"aRepeatedAnswerIsNoEvidence",
                     {{1, 0x42, 0}, {1, 0x44, 0}, {1, 0, kAnalog}, {1, 0, kAlarms}},
                     {}},
        WithheldCase{"aRetryIsNoEvidence",
                     {{1, 0x44, 0}, {1, 0x44, 0}, {1, 0, kAlarms, 1}, {1, 0, kAlarms, 2}},
                     {}},
        WithheldCase{"oneAnswerAfterAnUnansweredQueryIsTheNextQuerys",
                     {{1, 0x42, 0}, {1, 0x43, 0}, {1, 0, kAnalog}, {1, 0x44, 0}, {1, 0, kAlarms}},
                     {}},
        WithheldCase{"aLongerFirstAnswerIsNotOfTheEarlierQuerysSize",
                     {{1, 0x42, 0}, {1, 0x43, 0}, {1, 0, kPolled + 2}, {1, 0, kStatus}},
                     {}},
        WithheldCase{"aLongerSecondAnswerIsNotOfTheLaterQuerysSize",
                     {{1, 0x42, 0}, {1, 0x43, 0}, {1, 0, kAnalog}, {1, 0, kStatus + 1}},
                     {}},
        WithheldCase{"aShorterSecondAnswer",
                     {{1, 0x47, 0}, {1, 0x43, 0}, {1, 0, kParams}, {1, 0, kStatus - 1}},
                     {}},
        WithheldCase{"aDamagedFrameBetweenTheAnswers",
                     {{1, 0x42, 0},
                      {1, 0x43, 0},
                      {1, 0, kAnalog},
                      {1, 0, kStatus, 0, 0x60, true},
                      {1, 0, kStatus}},
                     {}},
        WithheldCase{"aDamagedAnswerBetweenTheQueries",
                     {{1, 0x42, 0},
                      {1, 0, kAnalog, 0, 0x60, true},
                      {1, 0x43, 0},
                      {1, 0, kAnalog},
                      {1, 0, kStatus}},
                     {}},
        WithheldCase{"anotherUnitsFramesBetweenTheAnswers",
                     {{1, 0x42, 0},
                      {1, 0x43, 0},
                      {1, 0, kAnalog},
                      {2, 0x43, 0},
                      {2, 0, kStatus},
                      {9, 0x44, 0},
                      {1, 0, kStatus}},
                     {2}},
        WithheldCase{"aCommandToTheUnitBetweenTheAnswers",
                     {{1, 0x42, 0}, {1, 0x43, 0}, {1, 0, kAnalog}, {1, 0x43, 0}, {1, 0, kStatus}},
                     {}},
        WithheldCase{"anotherAddressBetweenTheQueries",
                     {{1, 0x42, 0},
                      {2, 0x43, 0},
                      {2, 0, kStatus},
                      {1, 0x43, 0},
                      {1, 0, kAnalog},
                      {1, 0, kStatus}},
                     {4}},
        WithheldCase{"aSecondAnswerWithAnRtn",
                     {{1, 0x42, 0}, {1, 0x43, 0}, {1, 0, kAnalog}, {1, 0x02, 0}},
                     {}},
        WithheldCase{
            "aControlCommandFirst", {{1, 0x45, 1}, {1, 0x43, 0}, {1, 0, 0}, {1, 0, kStatus}}, {}},
        WithheldCase{
            "aControlCommandSecond", {{1, 0x43, 0}, {1, 0x49, 3}, {1, 0, kStatus}, {1, 0, 0}}, {}},
        WithheldCase{
            "anotherDeviceTypesQueries",
            {{1, 0x42, 0, 0, 0x2A}, {1, 0x43, 0, 0, 0x2A}, {1, 0, kAnalog}, {1, 0, kStatus}},
            {}},
        WithheldCase{"longerParameterAnswersAllReachTheDevice", cycles(3, 3), {}},
        WithheldCase{"exactAnswersAllReachTheDevice", cycles(3, 0), {}}),
    ByName());

}  // namespace
