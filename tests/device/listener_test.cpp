// SPDX-License-Identifier: MIT
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/conversation.h"
#include "support/device_fixture.h"
#include "support/param_names.h"

namespace {

using namespace conversation;

// One step of an overheard conversation: a frame, or a call of the host.
Step f(std::vector<unsigned char> frame)
{
    return heard(std::move(frame));
}

// One full round in the order the listener needs: the status query 0x43 opens it, alarms and
// parameters follow, and the analog answer to 0x42 closes it. With df the analog answer has a data
// flag byte in front, 37 bytes instead of 36.
std::vector<Step> cycle(bool df = false)
{
    // Every answer directly follows its query, because the listener assigns an answer to the query
    // it heard last.
    return {f(command(0x43)), f(answer(UnitAnswers::status())),
            f(command(0x44)), f(answer(UnitAnswers::alarms())),
            f(command(0x47)), f(answer(UnitAnswers::params())),
            f(command(0x42)), f(answer(UnitAnswers::analog(df)))};
}

struct Conversation {
    const char* name;
    // Sets what the device expects; the frames in steps are built separately and may deliberately
    // disagree with it.
    bool has_df;
    std::vector<Step> steps;
    // Rounds that must complete, checked against the return values of feed, the records sent and
    // the history entries.
    int rounds;
};

// A round completes only if status, alarms and parameters were all taken since the latest 0x43
// query when the analog answer arrives. In the restart case the second 0x43 discards alarms and
// parameters, so the analog answer finds only the status and nothing is sent. An answer whose RTN
// is 0x02 is taken for a command, which replaces the awaited 0x43 and leaves the real status
// answer without a query. A short answer changes nothing, so the full one after it still counts.
const std::vector<Conversation> kConversations = {
    {"whole_cycle_completes_one_round", false, cycle(), 1},
    {"two_cycles_complete_two_rounds", false, cycle() + cycle(), 2},
    {"analog_answer_before_the_first_status_query_is_ignored", false,
     std::vector<Step>{f(command(0x42)), f(answer(UnitAnswers::analog(false)))} + cycle(), 1},
    {"frames_before_the_first_status_query_are_ignored",
     false,
     {f(answer(UnitAnswers::status())), f(command(0x44)), f(answer(UnitAnswers::alarms())),
      f(command(0x47)), f(answer(UnitAnswers::params())), f(command(0x42)),
      f(answer(UnitAnswers::analog(false)))},
     0},
    {"status_query_inside_a_round_restarts_it",
     false,
     {f(command(0x43)), f(answer(UnitAnswers::status())), f(command(0x44)),
      f(answer(UnitAnswers::alarms())), f(command(0x47)), f(answer(UnitAnswers::params())),
      f(command(0x43)), f(answer(UnitAnswers::status())), f(command(0x42)),
      f(answer(UnitAnswers::analog(false)))},
     0},
    {"analog_answer_without_parameters_drops_the_round_and_later_answers",
     false,
     {f(command(0x43)), f(answer(UnitAnswers::status())), f(command(0x44)),
      f(answer(UnitAnswers::alarms())), f(command(0x42)), f(answer(UnitAnswers::analog(false))),
      f(command(0x47)), f(answer(UnitAnswers::params())), f(command(0x42)),
      f(answer(UnitAnswers::analog(false)))},
     0},
    {"answer_with_rtn_not_0_counts_as_a_command_and_hides_the_next_answer",
     false,
     {f(command(0x43)), f(answer(UnitAnswers::status(), 0x02)), f(answer(UnitAnswers::status())),
      f(command(0x44)), f(answer(UnitAnswers::alarms())), f(command(0x47)),
      f(answer(UnitAnswers::params())), f(command(0x42)), f(answer(UnitAnswers::analog(false)))},
     0},
    {"status_query_of_another_cid1_opens_no_round",
     false,
     {f(command(0x43, 0x61)), f(answer(UnitAnswers::status())), f(command(0x44)),
      f(answer(UnitAnswers::alarms())), f(command(0x47)), f(answer(UnitAnswers::params())),
      f(command(0x42)), f(answer(UnitAnswers::analog(false)))},
     0},
    {"answer_of_another_cid1_is_not_taken",
     false,
     {f(command(0x43)), f(answer(UnitAnswers::status(), 0, 0x61)), f(command(0x44)),
      f(answer(UnitAnswers::alarms())), f(command(0x47)), f(answer(UnitAnswers::params())),
      f(command(0x42)), f(answer(UnitAnswers::analog(false)))},
     0},
    {"other_command_inside_a_round_hides_its_answer", false,
     std::vector<Step>{f(command(0x43)), f(answer(UnitAnswers::status())), f(command(0x46)),
                       f(answer(UnitAnswers::alarms())), f(command(0x44)),
                       f(answer(UnitAnswers::alarms())), f(command(0x47)),
                       f(answer(UnitAnswers::params())), f(command(0x42)),
                       f(answer(UnitAnswers::analog(false)))},
     1},
    {"short_answers_are_ignored_and_the_query_stays_awaited",
     false,
     {f(command(0x43)), f(answer(shorter(UnitAnswers::status()))), f(answer(UnitAnswers::status())),
      f(command(0x44)), f(answer(shorter(UnitAnswers::alarms()))), f(answer(UnitAnswers::alarms())),
      f(command(0x47)), f(answer(shorter(UnitAnswers::params()))), f(answer(UnitAnswers::params())),
      f(command(0x42)), f(answer(shorter(UnitAnswers::analog(false)))),
      f(answer(UnitAnswers::analog(false)))},
     1},
    {"with_has_df_a_36_byte_analog_answer_is_ignored",
     true,
     {f(command(0x43)), f(answer(UnitAnswers::status())), f(command(0x44)),
      f(answer(UnitAnswers::alarms())), f(command(0x47)), f(answer(UnitAnswers::params())),
      f(command(0x42)), f(answer(UnitAnswers::analog(false)))},
     0},
    {"with_has_df_a_37_byte_analog_answer_completes", true, cycle(true), 1},
    {"refresh_status_drops_the_round_under_way", false,
     std::vector<Step>{f(command(0x43)), f(answer(UnitAnswers::status())), kRefresh,
                       f(command(0x44)), f(answer(UnitAnswers::alarms())), f(command(0x47)),
                       f(answer(UnitAnswers::params())), f(command(0x42)),
                       f(answer(UnitAnswers::analog(false)))},
     0},
    {"process_error_forgets_the_awaited_query_only", false,
     std::vector<Step>{f(command(0x43)), kError, f(answer(UnitAnswers::status())), f(command(0x43)),
                       f(answer(UnitAnswers::status())), f(command(0x44)), kError, f(command(0x44)),
                       f(answer(UnitAnswers::alarms())), f(command(0x47)),
                       f(answer(UnitAnswers::params())), f(command(0x42)),
                       f(answer(UnitAnswers::analog(false)))},
     1},
};

class ListenerConversation : public DeviceTest<Orvane_Kel_VELDRANO>,
                             public ::testing::WithParamInterface<Conversation> {};

TEST_P(ListenerConversation, yieldsOneRecordPerCompleteRound)
{
    const Conversation& c = GetParam();
    // Has to be set before the first frame, as it decides whether 36 or 37 bytes make a complete
    // analog answer.
    dev.has_df = c.has_df;
    int completed = 0;
    for (const Step& s : c.steps) {
        switch (s.kind) {
            case Step::kFrame:
                // feed returns 0 just for the frame that completes a round, so counting zeros
                // counts rounds.
                if (feed(s.frame) == 0) ++completed;
                break;
            // Drops the open round, so the answers that follow are ignored until the next status
            // query.
            case Step::kRefresh: EXPECT_EQ(dev.RefreshStatus(), 1); break;
            // Forgets only the awaited query; answers already taken stay. After an error behind
            // 0x44 it is enough to hear 0x44 again, without a new 0x43.
            case Step::kError: EXPECT_EQ(dev.process_error(), 1); break;
            // The step type also knows control requests, but a listener has none, so a row that
            // contains one fails instead of being skipped.
            case Step::kControl: ADD_FAILURE() << "a listener hears no control request"; break;
        }
    }
    EXPECT_EQ(completed, c.rounds);
    // Each completed round is handed to the host exactly twice, once to send and once for the
    // history.
    EXPECT_EQ(host.sent.size(), static_cast<std::size_t>(c.rounds));
    EXPECT_EQ(host.history.size(), static_cast<std::size_t>(c.rounds));
    EXPECT_TRUE(host.commands.empty()) << "a listener sends nothing";
    // No control request was made, so the result still has its preset value.
    EXPECT_EQ(dev.ctrl_result, -1);
}

INSTANTIATE_TEST_SUITE_P(Conversations, ListenerConversation, ::testing::ValuesIn(kConversations),
                         ByName());

using Listener = DeviceTest<Orvane_Kel_VELDRANO>;

TEST_F(Listener, recordCarriesEveryAnswerAtItsOffset)
{
    for (const Step& s : cycle()) feed(s.frame);
    ASSERT_EQ(host.sent.size(), 1u);
    const auto& sent = host.sent[0];
    EXPECT_EQ(sent.data_type, 5145);
    EXPECT_FALSE(sent.flag);
    // An assertion that ends the test, because the comparison below reads 130 bytes from this
    // buffer.
    ASSERT_EQ(sent.bytes.size(), 130u);
    EXPECT_EQ(host.history[0], sent.bytes);
    expect_unit_record(sent.bytes, host.now);
    // The device keeps the record it has sent, byte for byte.
    EXPECT_EQ(std::memcmp(&dev.record, sent.bytes.data(), 130), 0);
}

// With has_df the values start at the second byte: analog[0] comes from bytes 1 and 2, analog[17]
// from bytes 35 and 36. Checking both the first and the last value shows a shift at either end.
TEST_F(Listener, dataFlagByteIsSkippedBeforeTheAnalogValues)
{
    dev.has_df = true;
    for (const Step& s : cycle(true)) feed(s.frame);
    EXPECT_EQ(last_sent().analog[0], -500);
    EXPECT_EQ(last_sent().analog[17], 1200);
}

TEST_F(Listener, recordKeepsTheDataIdOfWhenTheRoundOpened)
{
    const auto steps = cycle();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Step 0 is the status query that opens the round, so the id changes while the round is
        // open but before its first answer. The record must still carry the earlier id.
        if (i == 1) dev.data_id = 9;
        feed(steps[i].frame);
    }
    EXPECT_EQ(last_sent().data_id, 7);
}

// Answers are collected in staging and reach record only when the round is complete, so an aborted
// round cannot mix its values into the last good record.
TEST_F(Listener, droppedRoundKeepsThePreviousRecord)
{
    for (const Step& s : cycle()) feed(s.frame);
    const VELDRANO_t before = dev.record;
    feed(command(0x43));
    // A status unlike the one in the first round; if it were written straight to record, the
    // comparison at the end would show it.
    feed(answer(counting(10, 0x01)));
    feed(command(0x42));
    // Alarms and parameters are missing in this round, so the analog answer yields 1 instead of 0.
    EXPECT_EQ(feed(answer(UnitAnswers::analog(false))), 1);
    EXPECT_EQ(std::memcmp(&dev.record, &before, sizeof before), 0);
}

TEST_F(Listener, analogValuesAreSignedBigEndian)
{
    // 36 bytes are 18 values of two bytes, the exact minimum without a data flag byte.
    std::vector<unsigned char> info(36, 0);
    info[0] = 0x80, info[1] = 0x00;  // most negative
    info[2] = 0x7F, info[3] = 0xFF;  // largest
    info[4] = 0xFF, info[5] = 0xFE;  // -2
    info[6] = 0x01, info[7] = 0x2C;  // 300
    // Calls the parser directly, without a frame or an open round; it returns the number of bytes
    // it took. The bytes 0x01 0x2C give 1 * 256 + 44 = 300, while reading the low byte first would
    // give 11265.
    ASSERT_EQ(dev.parse60_42(info.data(), 36), 36);
    // The record is packed: compare copies, never references to its fields.
    EXPECT_EQ(int{dev.staging.analog[0]}, -32768);
    EXPECT_EQ(int{dev.staging.analog[1]}, 32767);
    EXPECT_EQ(int{dev.staging.analog[2]}, -2);
    EXPECT_EQ(int{dev.staging.analog[3]}, 300);
}

struct ParserCase {
    const char* name;
    // The parsers share one signature, INFO bytes and their length, so a single test can call each
    // of them through a member pointer.
    int (Orvane_Kel_VELDRANO::*parse)(const unsigned char*, int);
    bool df;
    // The smallest INFO length the parser accepts, which is also what it returns for it.
    int minimum;
};

class ListenerParser : public DeviceTest<Orvane_Kel_VELDRANO>,
                       public ::testing::WithParamInterface<ParserCase> {};

// Checks both sides of the limit and makes sure that a rejected answer leaves staging as it was.
TEST_P(ListenerParser, takesItsMinimumAndRejectsOneByteLess)
{
    const ParserCase& c = GetParam();
    dev.has_df = c.df;
    // The bytes start at 0x90 and none of them is zero, so a successful parse must change the
    // zeroed staging.
    const std::vector<unsigned char> info = counting(static_cast<std::size_t>(c.minimum), 0x90);
    const VELDRANO_t empty = dev.staging;
    // The buffer really holds the full minimum; only the stated length is one short, so the parser
    // has to go by the length.
    EXPECT_EQ((dev.*c.parse)(info.data(), c.minimum - 1), -1);
    EXPECT_EQ((dev.*c.parse)(nullptr, c.minimum), -1);
    EXPECT_EQ(std::memcmp(&dev.staging, &empty, sizeof empty), 0) << "nothing written on -1";
    EXPECT_EQ((dev.*c.parse)(info.data(), c.minimum), c.minimum);
    // Shows that the comparison above can fail, so "nothing written" means something.
    EXPECT_NE(std::memcmp(&dev.staging, &empty, sizeof empty), 0);
}

// The analog parser appears twice because has_df raises its minimum by one byte.
INSTANTIATE_TEST_SUITE_P(
    Parsers, ListenerParser,
    ::testing::Values(ParserCase{"analog", &Orvane_Kel_VELDRANO::parse60_42, false, 36},
                      ParserCase{"analog_with_df", &Orvane_Kel_VELDRANO::parse60_42, true, 37},
                      ParserCase{"status", &Orvane_Kel_VELDRANO::parse60_43, false, 10},
                      ParserCase{"alarms", &Orvane_Kel_VELDRANO::parse60_44, false, 36},
                      ParserCase{"params", &Orvane_Kel_VELDRANO::parse60_47, false, 33}),
    ByName());

// Ten INFO bytes hold nine status values: info[1], 0xF1, lands in status[0] and info[9], 0xF9, in
// status[8].
TEST_F(Listener, statusAnswerSkipsItsFirstByte)
{
    const auto info = counting(10, 0xF0);
    ASSERT_EQ(dev.parse60_43(info.data(), 10), 10);
    EXPECT_EQ(dev.staging.status[0], 0xF1);
    EXPECT_EQ(dev.staging.status[8], 0xF9);
}

TEST_F(Listener, lengthWordIsHalvedLowByteFirst)
{
    // 0x0012 announces 9 INFO bytes, one short of a status answer; 0x0024 18.
    feed(command(0x43));
    // Bytes 4 and 5 of the frame hold the length word. Only they are altered, so the real content
    // is the same both times.
    auto frame = answer(counting(18));
    frame[4] = 0x12, frame[5] = 0x00;
    feed(frame);
    // The short answer was not taken, but its query is still awaited; that is why the second frame
    // needs no new command.
    EXPECT_EQ(dev.round_mask, 0);
    frame[4] = 0x24, frame[5] = 0x00;
    feed(frame);
    // The status answer is recorded as 2 in round_mask. It announces 18 bytes where 10 are enough,
    // so longer answers are accepted.
    EXPECT_EQ(dev.round_mask, 2);
}

// The numbers 1 to 4 belong to queries whose answers the listener uses; everything else is 5,
// including a known second code under another first code.
TEST(ListenerCommands, commandForNamesEachQuery)
{
    const Orvane_Kel_VELDRANO dev;
    EXPECT_EQ(dev.command_for(0x60, 0x42), 1);
    EXPECT_EQ(dev.command_for(0x60, 0x43), 2);
    EXPECT_EQ(dev.command_for(0x60, 0x44), 3);
    EXPECT_EQ(dev.command_for(0x60, 0x47), 4);
    for (int other : {0x41, 0x45, 0x46, 0x49, 0x4E, 0x00, 0xFF})
        EXPECT_EQ(dev.command_for(0x60, static_cast<unsigned char>(other)), 5) << other;
    EXPECT_EQ(dev.command_for(0x61, 0x42), 5);
}

TEST(ListenerConstruction, presetsItsMembersAndTheHostOnes)
{
    const Orvane_Kel_VELDRANO dev;
    EXPECT_EQ(dev.DeviceType(), "orvane_kel_veldrano");
    EXPECT_EQ(dev.baud_rate, 9600);
    EXPECT_EQ(dev.sp_param_a, 1);
    EXPECT_EQ(dev.sp_param_b, 16);
    EXPECT_EQ(dev.b_mode_, 1);
    EXPECT_EQ(dev.ctrl_result, -1);
    EXPECT_FALSE(dev.has_df);
    // The qualified name reads the member as VELDRANO sees it, even if the derived class has one
    // of the same name.
    EXPECT_FALSE(dev.VELDRANO::has_df);
    // With nothing awaited and no round open, a new device ignores answers until it hears a status
    // query.
    EXPECT_EQ(dev.pending_query, 0);
    EXPECT_FALSE(dev.round_active);
    EXPECT_EQ(dev.round_mask, 0);
    const VELDRANO_t zero{};
    // Comparing raw bytes works because the record is packed and has no padding with undefined
    // content.
    EXPECT_EQ(std::memcmp(&dev.record, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&dev.staging, &zero, sizeof zero), 0);
}

}  // namespace
