// SPDX-License-Identifier: MIT
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/decoded_frame.h"
#include "support/conversation.h"
#include "support/device_fixture.h"
#include "support/param_names.h"

namespace {

/** The polling driver's 0x42 INFO: an optional data-flag byte, twelve
 *  values, the count byte, six more values. */
std::vector<unsigned char> driver_analog(bool df, unsigned char count = 0x06)
{
    // Twelve values take 24 bytes, the count byte one and six values 12, so 37 bytes in all, or 38
    // with the data flag.
    return UnitAnswers::driver_analog(df, count);
}

// A request the driver accepts, sent as one 0x49 frame. It serves wherever a pending command is
// needed and its value does not matter.
const std::string kSetParameter = R"({"signal_id":"6016A2101001","SetValue":"5"})";

using namespace conversation;

// One step of a poll conversation: a frame from the unit, a poll cycle start,
// or a control request.
Step taken(std::vector<unsigned char> info, int returns = 1)
{
    // The expected return is 1 while the chain goes on, and 0 for an answer that completes a round
    // or a control command.
    return heard(answer(info), returns);
}
// feed returns 1 for an ignored answer just as for one in mid-chain. The difference shows in the
// frames sent and in the final state.
Step ignored(std::vector<unsigned char> info)
{
    return taken(std::move(info), 1);
}

// One full poll cycle. The refresh sends 0x42, and the first three answers each trigger the next
// query: 0x43, 0x44, 0x47. The fourth completes the round and returns 0. df must match the
// device's has_df, or the first answer has the wrong layout.
std::vector<Step> chain(bool df = false)
{
    return {kRefresh, taken(driver_analog(df)), taken(UnitAnswers::status()),
            taken(UnitAnswers::alarms()), taken(UnitAnswers::params(), 0)};
}

// A whole conversation and its outcome. Return values are checked at each step, the members below
// once at the end.
struct PollCase {
    const char* name;
    bool has_df;
    std::vector<Step> steps;
    std::vector<unsigned char> sent;  // CID2 of every frame sent, in order
    // Completed rounds; each gives the host one sent record and one history record.
    int rounds;
    // The state at the end: 1 to 4 for the query whose answer is awaited, or the code of the last
    // control request. It stays 4 after a completed round.
    int cmd_state;
    // 1 once a control command was answered. A later poll cycle does not reset it, as the case
    // with a refresh after a control answer shows.
    int ctrl_result;
};
void PrintTo(const PollCase& c, std::ostream* os)
{
    *os << c.name;
}

// Taking the control request during the alarms step: 0x42, 0x43 and 0x44 have gone out when 310
// sends 0x49 and replaces state 3. The alarms answer then counts as the control answer and returns
// 0, so 0x47 is not sent and no round completes. The fifth-answer case rests on state 4 remaining
// after a round: another parameter answer completes a second round with no new query.
const std::vector<PollCase> kPollCases = {
    {"chain_asks_the_four_queries_and_completes_one_round",
     false,
     chain(),
     {0x42, 0x43, 0x44, 0x47},
     1,
     4,
     -1},
    {"chain_with_has_df_completes_one_round",
     true,
     chain(true),
     {0x42, 0x43, 0x44, 0x47},
     1,
     4,
     -1},
    {"two_cycles_complete_two_rounds",
     false,
     chain() + chain(),
     {0x42, 0x43, 0x44, 0x47, 0x42, 0x43, 0x44, 0x47},
     2,
     4,
     -1},
    {"answer_in_state_0_changes_nothing", false, {ignored(driver_analog(false))}, {}, 0, 0, -1},
    {"answer_in_state_300_is_not_a_control_answer",
     false,
     {control(300, std::string(7, '\x01')), ignored(UnitAnswers::params())},
     {0x4E},
     0,
     300,
     -1},
    {"fifth_answer_is_taken_again_as_parameters",
     false,
     chain() + std::vector<Step>{taken(UnitAnswers::params(), 0)},
     {0x42, 0x43, 0x44, 0x47},
     2,
     4,
     -1},
    {"control_request_while_the_alarms_are_awaited_takes_their_answer",
     false,
     {kRefresh, taken(driver_analog(false)), taken(UnitAnswers::status()),
      control(310, kSetParameter), taken(UnitAnswers::alarms(), 0)},
     {0x42, 0x43, 0x44, 0x49},
     0,
     310,
     1},
    {"remote_control_interrupts_the_chain_at_its_start",
     false,
     {kRefresh, control(320, "601500201001"), taken(driver_analog(false), 0),
      taken(UnitAnswers::status(), 0)},
     {0x42, 0x45},
     0,
     320,
     1},
    {"refresh_status_after_a_control_answer_starts_a_new_chain",
     false,
     std::vector<Step>{control(310, kSetParameter), taken(UnitAnswers::status(), 0)} + chain(),
     {0x49, 0x42, 0x43, 0x44, 0x47},
     1,
     4,
     1},
    {"refresh_status_mid_chain_starts_over",
     false,
     std::vector<Step>{kRefresh, taken(driver_analog(false)), taken(UnitAnswers::status())} +
         chain(),
     {0x42, 0x43, 0x44, 0x42, 0x43, 0x44, 0x47},
     1,
     4,
     -1},
    {"short_answers_are_ignored_and_the_query_stays_awaited",
     false,
     {kRefresh, ignored(shorter(driver_analog(false))), taken(driver_analog(false)),
      ignored(shorter(UnitAnswers::status())), taken(UnitAnswers::status()),
      ignored(shorter(UnitAnswers::alarms())), taken(UnitAnswers::alarms()),
      ignored(shorter(UnitAnswers::params())), taken(UnitAnswers::params(), 0)},
     {0x42, 0x43, 0x44, 0x47},
     1,
     4,
     -1},
    {"with_has_df_a_37_byte_analog_answer_is_short",
     true,
     {kRefresh, ignored(driver_analog(false))},
     {0x42},
     0,
     1,
     -1},
};

class PollConversation : public DeviceTest<VELDRANO>,
                         public ::testing::WithParamInterface<PollCase> {};

// Plays the steps in order against one device, then compares what the host recorded.
TEST_P(PollConversation, sendsTheQueriesAndCompletesTheRounds)
{
    const PollCase& c = GetParam();
    // Set before the first step, since it decides where the analog values start and how short an
    // answer may be.
    dev.has_df = c.has_df;
    testing::internal::CaptureStdout();
    for (const Step& s : c.steps) {
        switch (s.kind) {
            case Step::kFrame: EXPECT_EQ(feed(s.frame), s.returns); break;
            case Step::kRefresh: EXPECT_EQ(dev.RefreshStatus(), 1); break;
            case Step::kControl: {
                int written = 0;
                // Offers no room for an answer, so the return value 0 alone shows that the request
                // was accepted.
                EXPECT_EQ(
                    dev.DeviceIoControl(s.code, s.input.data(), static_cast<int>(s.input.size()),
                                        nullptr, 0, written),
                    0);
                break;
            }
            // The step type has this kind too, but no case here uses it. Failing makes such a step
            // visible instead of skipping it.
            case Step::kError: ADD_FAILURE() << "a poll conversation has no frame error"; break;
        }
    }
    testing::internal::GetCapturedStdout();
    std::vector<unsigned char> sent;
    // Boils each command down to CID2 for the comparison, after checking the CID1 they all share.
    for (const auto& cmd : host.commands) {
        EXPECT_EQ(cmd.cid1, 0x60);
        sent.push_back(cmd.cid2);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(host.sent.size(), static_cast<std::size_t>(c.rounds));
    EXPECT_EQ(host.history.size(), static_cast<std::size_t>(c.rounds));
    EXPECT_EQ(dev.cmd_state, c.cmd_state);
    EXPECT_EQ(dev.ctrl_result, c.ctrl_result);
}

INSTANTIATE_TEST_SUITE_P(Conversations, PollConversation, ::testing::ValuesIn(kPollCases),
                         ByName());

using Driver = DeviceTest<VELDRANO>;

// Runs one chain without has_df. The four queries consist of their CID2 alone, unlike the control
// frames, which carry INFO.
TEST_F(Driver, queriesCarryNoInfo)
{
    for (const Step& s : chain()) {
        if (s.kind == Step::kRefresh)
            dev.RefreshStatus();
        else
            feed(s.frame);
    }
    ASSERT_EQ(host.commands.size(), 4u);
    for (const auto& cmd : host.commands) EXPECT_TRUE(cmd.info.empty());
    // The host sees its own RefreshStatus before the driver's first query goes out.
    EXPECT_EQ(host.calls.front(), "RefreshStatus") << "the host's cycle start runs first";
}

TEST_F(Driver, recordCarriesEveryAnswerAtItsOffset)
{
    dev.record.data_id = 7;
    testing::internal::CaptureStdout();
    for (const Step& s : chain()) {
        if (s.kind == Step::kRefresh)
            dev.RefreshStatus();
        else
            feed(s.frame);
    }
    testing::internal::GetCapturedStdout();
    // Must stop the test on failure, as the lines below index the first record.
    ASSERT_EQ(host.sent.size(), 1u);
    const auto& sent = host.sent[0];
    EXPECT_EQ(sent.data_type, 5145);
    ASSERT_EQ(sent.bytes.size(), 130u);
    // The history gets the same bytes as the receiver of the record.
    EXPECT_EQ(host.history[0], sent.bytes);
    expect_unit_record(sent.bytes, host.now);
}

// The parameter is has_df, so both layouts have to give the same values.
class DriverAnalog : public DeviceTest<VELDRANO>, public ::testing::WithParamInterface<bool> {};

TEST_P(DriverAnalog, decodesSignedBigEndianValuesBehindTheDataFlag)
{
    const bool df = GetParam();
    dev.has_df = df;
    std::vector<unsigned char> info(37, 0);
    info[0] = 0x01, info[1] = 0x2C;  // 300
    info[2] = 0x80, info[3] = 0x00;  // most negative
    info[4] = 0x7F, info[5] = 0xFF;  // largest
    info[6] = 0xFF, info[7] = 0xFE;  // -2
    // Set to 0x00 to show a wrong offset: analog[12] read from here would be 0x00FF, or 255,
    // instead of the -1 that starts one byte later.
    info[24] = 0x00;                 // the count byte
    info[25] = 0xFF, info[26] = 0xFF;
    // The flag goes in front once all values are set, which moves each of them one byte on.
    if (df) info.insert(info.begin(), 0x01);
    // Puts the driver where it awaits the analog answer, without a refresh and the query that goes
    // with it.
    dev.cmd_state = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(answer(info)), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(int{dev.record.analog[0]}, 300);
    EXPECT_EQ(int{dev.record.analog[1]}, -32768);
    EXPECT_EQ(int{dev.record.analog[2]}, 32767);
    EXPECT_EQ(int{dev.record.analog[3]}, -2);
    EXPECT_EQ(int{dev.record.analog[12]}, -1);
    EXPECT_EQ(dev.cmd_state, 2);
}

INSTANTIATE_TEST_SUITE_P(DataFlag, DriverAnalog, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "with_df" : "without_df"; });

TEST_F(Driver, countByteIsWrittenRawAfterP)
{
    for (const bool df : {false, true}) {
        dev.has_df = df;
        // The byte is written as a character, not as a number: 0x36 prints the digit 6, while 0x06
        // and 0x00 come out as control bytes. Comparing std::string objects keeps the zero byte in
        // the check.
        for (const int count : {0x06, 0x36, 0x00, 0xFF}) {
            // Each answer taken moves the state to 2, so it has to go back to 1 for the next
            // count.
            dev.cmd_state = 1;
            testing::internal::CaptureStdout();
            feed(answer(driver_analog(df, static_cast<unsigned char>(count))));
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      std::string("P:") + static_cast<char>(count) + "\n")
                << "df " << df << " count " << count;
        }
    }
}

TEST_F(Driver, readsTheLastSixValuesOneByteFurtherOnThanTheListener)
{
    Orvane_Kel_VELDRANO listener;
    const std::vector<unsigned char> info = counting(37, 0x10);
    dev.cmd_state = 1;
    testing::internal::CaptureStdout();
    feed(answer(info));
    testing::internal::GetCapturedStdout();
    // 36 is eighteen values of two bytes, one less than the 37 given: the listener does not step
    // over a count byte.
    ASSERT_EQ(listener.parse60_42(info.data(), 37), 36);
    // The records are packed: compare copies, never references to their fields.
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(int{dev.record.analog[k]}, int{listener.staging.analog[k]});
    for (int j = 0; j < 6; ++j) {
        // For the last value, j = 5, the driver reads bytes 35 and 36 and the listener 34 and 35,
        // so both stay within the 37 bytes.
        EXPECT_EQ(int{dev.record.analog[12 + j]}, frame::be16(&info[25 + 2 * std::size_t(j)]));
        EXPECT_EQ(int{listener.staging.analog[12 + j]},
                  frame::be16(&info[24 + 2 * std::size_t(j)]));
    }
}

// The request arrives while the alarms are awaited. Their answer then just completes the command
// and is not decoded.
TEST_F(Driver, controlAnswerLeavesTheAlarmsAsTheyWere)
{
    dev.cmd_state = 3;
    int written = 0;
    dev.DeviceIoControl(310, kSetParameter.data(), static_cast<int>(kSetParameter.size()), nullptr,
                        0, written);
    // Copied after the request, so the comparison covers the effect of the answer alone.
    const VELDRANO_t before = dev.record;
    EXPECT_EQ(feed(answer(UnitAnswers::alarms())), 0);
    EXPECT_EQ(std::memcmp(&dev.record, &before, sizeof before), 0);
    EXPECT_EQ(dev.ctrl_result, 1);
    EXPECT_EQ(dev.cmd_state, 310);
}

// A query state and the complete answer awaited in it. The test derives the short answer from
// full, so the two differ in length only.
struct ShortCase {
    const char* name;
    int state;
    bool df;
    std::vector<unsigned char> full;
};
void PrintTo(const ShortCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverShortAnswer : public DeviceTest<VELDRANO>,
                          public ::testing::WithParamInterface<ShortCase> {};

// Gives the short answer first and the full one next to the same device, which also shows that the
// short one left the query awaited.
TEST_P(DriverShortAnswer, isIgnoredAndOneByteMoreIsTaken)
{
    const ShortCase& c = GetParam();
    dev.has_df = c.df;
    dev.cmd_state = c.state;
    const VELDRANO_t before = dev.record;
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(answer(shorter(c.full))), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::memcmp(&dev.record, &before, sizeof before), 0);
    EXPECT_EQ(dev.cmd_state, c.state);
    // No next query, record or other host call may follow a short answer.
    EXPECT_TRUE(host.calls.empty());

    testing::internal::CaptureStdout();
    const int taken = feed(answer(c.full));
    testing::internal::GetCapturedStdout();
    // Needs a full answer that differs from the record's starting content; one that matched it
    // would fail here although it was taken.
    EXPECT_NE(std::memcmp(&dev.record, &before, sizeof before), 0);
    // The parameters end the chain: feed returns 0 and the record goes out. The earlier answers
    // move the state on by one and send a single query.
    if (c.state == 4) {
        EXPECT_EQ(taken, 0);
        EXPECT_EQ(host.sent.size(), 1u);
    } else {
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(dev.cmd_state, c.state + 1);
        EXPECT_EQ(host.commands.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, DriverShortAnswer,
                         ::testing::Values(ShortCase{"analog_37", 1, false, driver_analog(false)},
                                           ShortCase{"analog_38_with_df", 1, true,
                                                     driver_analog(true)},
                                           ShortCase{"status_10", 2, false, UnitAnswers::status()},
                                           ShortCase{"alarms_36", 3, false, UnitAnswers::alarms()},
                                           ShortCase{"params_33", 4, false, UnitAnswers::params()}),
                         ByName());

/** A host that answers each query at once, inside write_pmbus_cmd, on the
 *  thread that asked, and hands the answer to `to` (when set). */
struct AnsweringHost : RecordingServices {
    void write_cmd(PMBusProtocol& d, unsigned char cid1, unsigned char cid2,
                   const unsigned char* info, int len) override
    {
        RecordingServices::write_cmd(d, cid1, cid2, info, len);
        if (to == nullptr) return;
        std::vector<unsigned char> a;
        switch (cid2) {
            case 0x42: a = driver_analog(false); break;
            case 0x43: a = UnitAnswers::status(); break;
            case 0x44: a = UnitAnswers::alarms(); break;
            default: a = UnitAnswers::params(); break;
        }
        // Innermost first: a call returns after those its query led to.
        answered.push_back(deliver(*to, answer(a)));
    }
    PMBusProtocol* to = nullptr;
    std::vector<int> answered;
};

struct AnsweredAtOnce : ::testing::Test {
    AnsweredAtOnce()
    {
        attach(dev, host);
        attach(other, host);
        dev.data_id = 7;
        dev.record.data_id = 7;
        other.data_id = 8;
    }
    AnsweringHost host;
    VELDRANO dev;
    VELDRANO other;
};

TEST_F(AnsweredAtOnce, theAnswersReachTheAskingDeviceAndCompleteItsRound)
{
    host.to = &dev;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev.RefreshStatus(), 1);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.answered, (std::vector<int>{0, 1, 1, 1}));
    ASSERT_EQ(host.sent.size(), 1u);
    expect_unit_record(host.sent[0].bytes, host.now);
    EXPECT_EQ(console.find("round lock refused"), std::string::npos);
}

TEST_F(AnsweredAtOnce, anAnswerHandedToAnotherDeviceIsRefusedAndChangesNothing)
{
    host.to = &other;
    other.cmd_state = 1;  // waiting for its 0x42 answer
    const VELDRANO_t before = other.record;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev.RefreshStatus(), 1);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.answered, std::vector<int>{1});
    EXPECT_EQ(console, "round lock refused: this thread holds another device's round lock\n");
    EXPECT_EQ(other.cmd_state, 1);
    EXPECT_EQ(std::memcmp(&other.record, &before, sizeof before), 0);
    ASSERT_EQ(host.commands.size(), 1u) << "only the asking device's 0x42";
    EXPECT_EQ(dev.cmd_state, 1);
    // The lock given back, the same answer from outside is taken.
    host.to = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(deliver(other, answer(driver_analog(false))), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(other.cmd_state, 2);
}

// State 0 awaits no answer, so one that arrives before the first refresh changes nothing. The
// result starts at -1, the value that also stands for a pending command.
TEST(DriverConstruction, presetsItsMembersAndTheHostOnes)
{
    const VELDRANO dev;
    EXPECT_EQ(dev.DeviceType(), "veldrano");
    EXPECT_EQ(dev.baud_rate, 9600);
    EXPECT_EQ(dev.sp_param_a, 1);
    EXPECT_EQ(dev.sp_param_b, 16);
    EXPECT_EQ(dev.ctrl_result, -1);
    EXPECT_FALSE(dev.has_df);
    EXPECT_EQ(dev.cmd_state, 0);
}

}  // namespace
