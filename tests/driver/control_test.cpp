// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/device_fixture.h"
#include "support/param_names.h"

namespace {

using Command = RecordingServices::Command;

// Filled into out and written before a call, so finding it afterwards shows that the driver stored
// nothing there. It differs from the values the cases expect to be stored: 0, 1, 2 and 4.
constexpr int kUntouched = 0x5A5A5A5A;
constexpr int kNoInput = -1;  // inLen of a case whose input pointer is null

// Expected frames share CID1 0x60, so a case names just CID2 and INFO. The bytes are taken by
// value and moved into the result.
Command frame(unsigned char cid2, std::vector<unsigned char> info)
{
    return {0x60, cid2, std::move(info)};
}
// The frame expected for a value set with 310: 0x86, then the value as a 16-bit two's complement
// number, high byte first. 245 is 0x00F5, so 0x00, 0xF5; -300 is 0xFED4, so 0xFE, 0xD4.
Command parameter(unsigned char high, unsigned char low)
{
    return frame(0x49, {0x86, high, low});
}

// value_json goes in as it stands, so the caller picks the JSON type: "\"245\"" is a text, "245" a
// number, "null" a null. The id is put between quotes without escaping and must hold no quote or
// backslash.
std::string set_value(const std::string& id, const std::string& value_json)
{
    return R"({"signal_id":")" + id + R"(","SetValue":)" + value_json + "}";
}
// Puts the text between quotes without escaping it, which suits the digits, signs, blanks and
// letters used here. The id is one for which a valid value sends a frame.
std::string set_text(const std::string& text)
{
    return set_value("6016A2101001", '"' + text + '"');
}
// id_json brings its own quotes, which lets a case put an array or an object where the id belongs.
std::string signal(const std::string& id_json)
{
    return R"({"signal_id":)" + id_json + "}";
}
/** Arrays nested depth deep: valid JSON past the JSON reader's depth limit. */
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Seven bytes is the length 300 accepts. The cases cut one byte off or add one to get the rejected
// lengths 6 and 8.
const std::string kTime("\x07\xEA\x0C\x12\x0A\x1E\x05", 7);
// The INFO expected behind 0x4E: the input bytes unchanged. It copies from kTime and so must be
// defined after it, as objects at namespace scope are initialised in the order they stand in the
// file.
const std::vector<unsigned char> kTimeBytes(kTime.begin(), kTime.end());
// A 310 request with no SetValue. It sends no frame; the host gets the whole object instead.
const std::string kRule = R"({"signal_id":"601630A01001","step_on":true,"step":0.5})";

// One DeviceIoControl call and what it must leave behind. Rows fill the members by position, so a
// new member belongs at the end, with a default. A row that stops after sent expects nothing
// stored in out or written and no rule.
struct ControlCase {
    const char* name;
    int code;
    int mode;
    // A std::string, since an input may hold zero bytes; its size becomes inLen. The raw id with
    // its terminating zero is 13 bytes long this way, and that extra byte is why it sends nothing.
    std::string input;
    // The room the driver is told of, not the size of the real buffer, which is two ints in the
    // test. A row may therefore claim at most 8.
    int outLen;
    int returns;
    // The frames in order. An empty list is a check too: no frame may leave.
    std::vector<Command> sent;
    int out = kUntouched;
    // kUntouched and 0 are different results. With outLen 3, code 301 sets written to 0, while 300
    // leaves it as it was.
    int written = kUntouched;
    // Whether the host must get exactly one report rule, equal to the parsed input. When false, it
    // must get none.
    bool rule = false;
    // Passes a null pointer in place of input, which differs from an empty input with length 0.
    bool null_input = false;
};
// GoogleTest calls this to show the parameter of a failed case, which keeps raw input bytes out of
// the report.
void PrintTo(const ControlCase& c, std::ostream* os)
{
    *os << c.name;
}

// Sets the last member on a copy of the row, so the row need not spell out the defaults before it.
ControlCase without_input(ControlCase c)
{
    c.null_input = true;
    return c;
}

// Read the first row as: 300 in mode 1 with room for 4 bytes returns 0, sends 0x4E with the seven
// bytes, stores 1 in out and 4 in written. The 1 in the rows for 301, 311 and 321 is the result
// the test puts into the device beforehand. Fractions are cut towards zero: "-12.9" becomes -12,
// which is 0xFFF4 and so 0xFF, 0xF4. The limits -32768 and 32767 still pass; one step beyond
// either returns -1.
const std::vector<ControlCase> kControlCases = {
    // 300: the unit's clock, answered at once.
    {"set_time_sends_the_seven_bytes_and_answers_1",
     300,
     1,
     kTime,
     4,
     0,
     {frame(0x4E, kTimeBytes)},
     1,
     4},
    {"set_time_works_in_mode_2", 300, 2, kTime, 4, 0, {frame(0x4E, kTimeBytes)}, 1, 4},
    {"set_time_works_in_mode_5", 300, 5, kTime, 8, 0, {frame(0x4E, kTimeBytes)}, 1, 4},
    {"set_time_with_outLen_3_writes_no_answer", 300, 1, kTime, 3, 0, {frame(0x4E, kTimeBytes)}},
    {"set_time_with_6_bytes_is_rejected", 300, 1, kTime.substr(0, 6), 4, -1, {}},
    {"set_time_with_8_bytes_is_rejected", 300, 3, kTime + '\0', 4, -1, {}},
    without_input({"set_time_without_input_is_rejected", 300, 1, {}, 4, -1, {}}),

    // 301, 311, 321: the result of the last command, whichever it was.
    {"result_301", 301, 1, {}, 4, 0, {}, 1, 4},
    {"result_311", 311, 2, {}, 4, 0, {}, 1, 4},
    {"result_321", 321, 5, {}, 8, 0, {}, 1, 4},
    {"result_301_with_outLen_3", 301, 1, {}, 3, 0, {}, kUntouched, 0},
    {"result_311_with_outLen_3", 311, 3, {}, 3, 0, {}, kUntouched, 0},
    {"result_321_with_outLen_0", 321, 1, {}, 0, 0, {}, kUntouched, 0},

    // Unrecognised codes answer 2.
    {"code_299_answers_2", 299, 1, {}, 4, 0, {}, 2, 4},
    {"code_305_answers_2", 305, 2, {}, 4, 0, {}, 2, 4},
    {"code_1000_answers_2", 1000, 5, "601500201001", 4, 0, {}, 2, 4},
    {"code_0_answers_2", 0, 3, {}, 4, 0, {}, 2, 4},
    {"code_305_with_outLen_3", 305, 1, {}, 3, 0, {}, kUntouched, 0},
    {"code_1000_with_outLen_3", 1000, 1, {}, 3, 0, {}, kUntouched, 0},

    // 310: parameter 0x86, never an answer in out.
    {"set_value_245", 310, 1, set_text("245"), 4, 0, {parameter(0x00, 0xF5)}},
    {"set_value_minus_1", 310, 1, set_text("-1"), 4, 0, {parameter(0xFF, 0xFF)}},
    {"set_value_for_the_second_parameter_id",
     310,
     1,
     set_value("150800310010", "\"245\""),
     4,
     0,
     {parameter(0x00, 0xF5)}},
    {"set_value_fraction_is_cut_off", 310, 1, set_text("12.9"), 4, 0, {parameter(0x00, 0x0C)}},
    {"set_value_negative_fraction_is_cut_off",
     310,
     1,
     set_text("-12.9"),
     4,
     0,
     {parameter(0xFF, 0xF4)}},
    {"set_value_blanks_and_sign_are_allowed",
     310,
     1,
     set_text(" -5 "),
     4,
     0,
     {parameter(0xFF, 0xFB)}},
    {"set_value_plus_sign", 310, 1, set_text("+7"), 4, 0, {parameter(0x00, 0x07)}},
    {"set_value_lowest", 310, 1, set_text("-32768"), 4, 0, {parameter(0x80, 0x00)}},
    {"set_value_highest", 310, 1, set_text("32767"), 4, 0, {parameter(0x7F, 0xFF)}},
    {"set_value_json_number",
     310,
     1,
     set_value("6016A2101001", "245"),
     4,
     0,
     {parameter(0x00, 0xF5)}},
    {"set_value_negative_json_number",
     310,
     1,
     set_value("6016A2101001", "-300"),
     4,
     0,
     {parameter(0xFE, 0xD4)}},
    {"set_value_json_real_is_cut_off",
     310,
     1,
     set_value("6016A2101001", "12.9"),
     4,
     0,
     {parameter(0x00, 0x0C)}},
    {"set_value_in_mode_2", 310, 2, set_text("245"), 4, 0, {parameter(0x00, 0xF5)}},
    {"set_value_in_mode_3", 310, 3, set_text("245"), 4, 0, {parameter(0x00, 0xF5)}},
    {"set_value_in_mode_5", 310, 5, set_text("245"), 4, 0, {parameter(0x00, 0xF5)}},
    {"set_value_above_the_range_is_rejected", 310, 1, set_text("32768"), 4, -1, {}},
    {"set_value_below_the_range_is_rejected", 310, 1, set_text("-32769"), 4, -1, {}},
    {"set_value_far_out_of_range_is_rejected", 310, 1, set_text("70000"), 4, -1, {}},
    {"set_value_json_number_out_of_range_is_rejected",
     310,
     1,
     set_value("6016A2101001", "70000"),
     4,
     -1,
     {}},
    {"set_value_empty_is_rejected", 310, 1, set_text(""), 4, -1, {}},
    {"set_value_blank_is_rejected", 310, 1, set_text("  "), 4, -1, {}},
    {"set_value_letters_are_rejected", 310, 1, set_text("abc"), 4, -1, {}},
    {"set_value_trailing_letters_are_rejected", 310, 1, set_text("12abc"), 4, -1, {}},
    {"set_value_two_numbers_are_rejected", 310, 1, set_text("1 2"), 4, -1, {}},
    {"set_value_sign_alone_is_rejected", 310, 1, set_text("-"), 4, -1, {}},
    {"set_value_boolean_is_rejected", 310, 1, set_value("6016A2101001", "true"), 4, -1, {}},
    {"set_value_array_is_rejected", 310, 1, set_value("6016A2101001", "[245]"), 4, -1, {}},
    {"set_value_object_is_rejected", 310, 1, set_value("6016A2101001", "{}"), 4, -1, {}},
    {"set_value_null_sends_nothing", 310, 1, set_value("6016A2101001", "null"), 4, 0, {}},
    {"set_value_absent_sends_nothing", 310, 1, signal("\"6016A2101001\""), 4, 0, {}},
    {"parameter_without_command_sends_nothing",
     310,
     1,
     set_value("150800340010", "\"245\""),
     4,
     0,
     {}},
    {"unknown_signal_id_sends_nothing", 310, 1, set_value("6016A2101002", "\"245\""), 4, 0, {}},
    {"empty_signal_id_sends_nothing", 310, 1, set_value("", "\"245\""), 4, 0, {}},
    {"null_signal_id_sends_nothing", 310, 1, R"({"signal_id":null,"SetValue":"245"})", 4, 0, {}},
    {"absent_signal_id_sends_nothing", 310, 1, R"({"SetValue":"245"})", 4, 0, {}},
    {"array_signal_id_is_rejected", 310, 1, signal(R"(["6016A2101001"])"), 4, -1, {}},
    {"object_signal_id_is_rejected", 310, 1, signal("{}"), 4, -1, {}},
    {"json_array_request_sends_nothing", 310, 1, "[1,2]", 4, 0, {}},
    {"json_text_request_sends_nothing", 310, 1, "\"6016A2101001\"", 4, 0, {}},
    {"request_that_is_not_json_is_rejected", 310, 1, "not json", 4, -1, {}},
    {"request_nested_past_the_readers_depth_is_rejected", 310, 1, nested(1001), 4, -1, {}},
    {"empty_request_is_rejected", 310, 1, "", 4, -1, {}},
    without_input({"request_without_input_is_rejected", 310, 1, {}, 4, -1, {}}),
    {"report_rule_is_handed_to_the_host_whole",
     310,
     1,
     kRule,
     4,
     0,
     {},
     kUntouched,
     kUntouched,
     true},
    {"report_rule_in_mode_5", 310, 5, kRule, 4, 0, {}, kUntouched, kUntouched, true},

    // 320 in mode 1: the raw signal id, exactly 12 characters.
    {"switch_on_raw", 320, 1, "601500201001", 4, 0, {frame(0x45, {0x10})}},
    {"switch_off_raw", 320, 1, "601500200001", 4, 0, {frame(0x45, {0x1F})}},
    {"raw_id_with_a_terminating_zero_sends_nothing",
     320,
     1,
     std::string("601500201001", 13),
     4,
     0,
     {}},
    {"raw_id_one_short_sends_nothing", 320, 1, "60150020100", 4, 0, {}},
    {"json_request_in_mode_1_sends_nothing", 320, 1, signal("\"601500201001\""), 4, 0, {}},
    {"mode_2_id_in_mode_1_sends_nothing", 320, 1, "140800280010", 4, 0, {}},
    {"not_json_in_mode_1_is_no_fault", 320, 1, "abc", 4, 0, {}},
    without_input({"raw_request_without_input_sends_nothing", 320, 1, {}, 4, 0, {}}),

    // 320 in mode 2: a JSON request.
    {"switch_on_json", 320, 2, signal("\"140800280010\""), 4, 0, {frame(0x45, {0x10})}},
    {"switch_off_json", 320, 2, signal("\"140800300010\""), 4, 0, {frame(0x45, {0x1F})}},
    {"mode_1_id_in_mode_2_sends_nothing", 320, 2, signal("\"601500201001\""), 4, 0, {}},
    {"raw_id_in_mode_2_reads_as_a_number_and_sends_nothing", 320, 2, "140800280010", 4, 0, {}},
    {"absent_signal_id_in_mode_2_sends_nothing", 320, 2, "{}", 4, 0, {}},
    {"array_signal_id_in_mode_2_is_rejected", 320, 2, signal(R"(["140800280010"])"), 4, -1, {}},
    {"not_json_in_mode_2_is_rejected", 320, 2, "abc", 4, -1, {}},
    {"nested_past_the_readers_depth_in_mode_2_is_rejected",
     320,
     2,
     signal(nested(5000)),
     4,
     -1,
     {}},

    // 320 in any other mode sends nothing and does not look at the input.
    {"raw_id_in_mode_3_sends_nothing", 320, 3, "601500201001", 4, 0, {}},
    {"json_in_mode_3_sends_nothing", 320, 3, signal("\"140800280010\""), 4, 0, {}},
    {"not_json_in_mode_3_is_no_fault", 320, 3, "abc", 4, 0, {}},
    {"raw_id_in_mode_5_sends_nothing", 320, 5, "601500201001", 4, 0, {}},
    {"json_in_mode_5_sends_nothing", 320, 5, signal("\"140800300010\""), 4, 0, {}},
};

// The codes that replace cmd_state and reset the result, even when the input is then rejected. The
// other codes in the table must leave both alone and make no host call.
bool starts_a_command(int code)
{
    return code == 300 || code == 310 || code == 320;
}

// GoogleTest builds a new fixture object for each row, and the test body sets mode, state and
// result itself, so rows do not depend on their order.
class ControlRequest : public DeviceTest<VELDRANO>,
                       public ::testing::WithParamInterface<ControlCase> {};

// Puts the device into the state left by an answered command, makes one call, then checks the
// return value, the frames, both outputs, the device state and the calls the host saw.
TEST_P(ControlRequest, sendsItsFrameAndAnswersAsTheCodeSays)
{
    const ControlCase& c = GetParam();
    dev.b_mode_ = c.mode;
    // Neither 4 nor the result 1 below is what a new command leaves behind (its own code and -1),
    // so both a change and its absence can be seen.
    dev.cmd_state = 4;
    dev.ctrl_result = 1;  // the previous command was answered
    // The second int catches a write past the first four bytes, also in the rows that offer 8.
    int out[2] = {kUntouched, kUntouched};
    int written = kUntouched;
    const void* in = c.null_input ? nullptr : c.input.data();
    // The null pointer comes with 7, the right length for 300, so a rejection there must rest on
    // the pointer and not on the length.
    const int inLen = c.null_input ? 7 : static_cast<int>(c.input.size());

    int r = 0;
    testing::internal::CaptureStdout();
    try {
        r = dev.DeviceIoControl(c.code, in, inLen, out, c.outLen, written);
    } catch (...) {
        // GoogleTest allows one capture of stdout at a time. Without ending it here, the next
        // CaptureStdout after an exception would abort the whole run.
        testing::internal::GetCapturedStdout();
        throw;
    }
    // Compares the entire output, so a rejected or silent request may print nothing beyond this
    // one line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "VELDRANO DeviceIoControl code:" + std::to_string(c.code) + "\n");

    EXPECT_EQ(r, c.returns);
    EXPECT_EQ(host.commands, c.sent);
    EXPECT_EQ(out[0], c.out);
    EXPECT_EQ(out[1], kUntouched) << "one 32-bit answer at most";
    EXPECT_EQ(written, c.written);
    // Checked for rejected rows as well: a 310 that returns -1 still leaves cmd_state at 310 and
    // ctrl_result at -1.
    if (starts_a_command(c.code)) {
        EXPECT_EQ(dev.cmd_state, c.code);
        EXPECT_EQ(dev.ctrl_result, -1);
        // Must stop the test when it fails, as front() on an empty vector is undefined.
        ASSERT_FALSE(host.calls.empty());
        EXPECT_EQ(host.calls.front(), "OpenPort") << "the port opens before the input is read";
        EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "OpenPort"), 1);
    } else {
        EXPECT_EQ(dev.cmd_state, 4);
        EXPECT_EQ(dev.ctrl_result, 1);
        EXPECT_TRUE(host.calls.empty()) << "the port is not touched";
    }
    if (c.rule) {
        ASSERT_EQ(host.ao_rules.size(), 1u);
        EXPECT_EQ(host.ao_rules[0].first, "601630A01001");
        // Parses the input again to compare JSON values instead of text. The rule must carry the
        // complete request, including signal_id, step_on and step, not just the part behind the
        // id.
        Json::Value request;
        Json::Reader().parse(c.input, request);
        EXPECT_EQ(host.ao_rules[0].second, request);
    } else {
        EXPECT_TRUE(host.ao_rules.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ControlRequest, ::testing::ValuesIn(kControlCases), ByName());

using ControlOutput = DeviceTest<VELDRANO>;

// outLen claims 4 bytes although out is null, so the driver has to test the pointer as well as the
// length.
TEST_F(ControlOutput, missingOutBufferIsNeverWritten)
{
    testing::internal::CaptureStdout();
    for (int code : {301, 311, 321, 299, 1000}) {
        int written = kUntouched;
        EXPECT_EQ(dev.DeviceIoControl(code, nullptr, 0, nullptr, 4, written), 0) << code;
        EXPECT_EQ(written, 0) << code;
    }
    int written = kUntouched;
    // The clock frame still goes out when its answer has nowhere to go. written keeps its old
    // value here, unlike the 0 of the codes above.
    EXPECT_EQ(dev.DeviceIoControl(300, kTime.data(), 7, nullptr, 4, written), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, kUntouched);
    EXPECT_EQ(host.commands, (std::vector<Command>{frame(0x4E, kTimeBytes)}));
}

/** The result code the host reads back with 301, 311 or 321. */
template <class D>
int result_of(D& dev, int code)
{
    // If the driver stores nothing, this value is returned and the caller's comparison with 1 or
    // -1 fails too.
    std::int32_t out = kUntouched;
    int written = 0;
    EXPECT_EQ(dev.DeviceIoControl(code, nullptr, 0, &out, 4, written), 0);
    EXPECT_EQ(written, 4);
    return out;
}

// Hands back just the return value. Room for an answer is still offered, so 300 can store its 1,
// which is dropped here; result_of reads the outcome later. A template, to serve both the polling
// driver and the listener.
template <class D>
int request(D& dev, int code, const std::string& input)
{
    std::int32_t out = kUntouched;
    int written = 0;
    return dev.DeviceIoControl(code, input.data(), static_cast<int>(input.size()), &out, 4,
                               written);
}

using Handshake = DeviceTest<VELDRANO>;

// Runs five requests on one device. Each must turn the result to -1, and the next answer from the
// unit turns it to 1. The rule and the request in mode 3 send no frame, yet go through the same
// two steps.
TEST_F(Handshake, pollingDriverAnswersPendingUntilTheUnitReplies)
{
    struct Pending {
        int code, mode;
        std::string input;
    };
    for (const Pending& c :
         {Pending{310, 1, set_text("245")}, Pending{310, 1, kRule}, Pending{320, 1, "601500201001"},
          Pending{320, 2, signal("\"140800300010\"")}, Pending{320, 3, "601500201001"}}) {
        // Set for each request, because 320 reads a raw id in mode 1, JSON in mode 2, and nothing
        // in mode 3.
        dev.b_mode_ = c.mode;
        ASSERT_EQ(request(dev, c.code, c.input), 0);
        for (int code : {301, 311, 321}) EXPECT_EQ(result_of(dev, code), -1) << c.input;
        // The answer need not match the request: a status answer ends the wait of a 310 as well as
        // of a 320. feed returns 0 for an answer taken this way.
        EXPECT_EQ(feed(answer(UnitAnswers::status())), 0);
        for (int code : {301, 311, 321}) EXPECT_EQ(result_of(dev, code), 1) << c.input;
    }
}

// 300 stores its 1 in out during the call itself. The later answer is not taken for it: feed
// returns 1, and the result read with 301 stays -1.
TEST_F(Handshake, setTimeIsNotWaitedFor)
{
    ASSERT_EQ(request(dev, 300, kTime), 0);
    EXPECT_EQ(feed(answer(UnitAnswers::status())), 1);
    EXPECT_EQ(result_of(dev, 301), -1);
    EXPECT_EQ(dev.cmd_state, 300);
}

// The state becomes 310 before the input is judged. The call returns -1 and sends nothing, but the
// next answer still ends the wait with 1.
TEST_F(Handshake, rejectedRequestStaysPending)
{
    ASSERT_EQ(request(dev, 310, set_text("12abc")), -1);
    EXPECT_EQ(result_of(dev, 311), -1);
    EXPECT_TRUE(host.commands.empty());
    EXPECT_EQ(feed(answer(UnitAnswers::status())), 0);
    EXPECT_EQ(result_of(dev, 311), 1);
}

// The 1 of the first command must not be read as the outcome of the second, so the second has to
// reset it to -1 before its own answer comes.
TEST_F(Handshake, newCommandReplacesTheAnsweredOne)
{
    ASSERT_EQ(request(dev, 310, set_text("1")), 0);
    feed(answer(UnitAnswers::status()));
    ASSERT_EQ(result_of(dev, 311), 1);
    ASSERT_EQ(request(dev, 320, "601500200001"), 0);
    EXPECT_EQ(result_of(dev, 311), -1);
    EXPECT_EQ(dev.cmd_state, 320);
}

using ListenerHandshake = DeviceTest<Orvane_Kel_VELDRANO>;

// The listener sends the same frames as the polling driver, and 300 still answers 1 at once. What
// it hears never completes a command, so the result codes keep giving -1.
TEST_F(ListenerHandshake, listenerAlwaysAnswersPending)
{
    std::int32_t out = 0;
    int written = 0;
    ASSERT_EQ(dev.DeviceIoControl(300, kTime.data(), 7, &out, 4, written), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(result_of(dev, 301), -1);

    for (const std::string& input : {set_text("245"), std::string("601500201001")}) {
        // A JSON request goes out as 310, a raw id as 320.
        const int code = input[0] == '{' ? 310 : 320;
        ASSERT_EQ(request(dev, code, input), 0);
        // Feeds a command and then an answer; feed returns 1 for both, and neither may end the
        // wait.
        EXPECT_EQ(feed(command(0x45)), 1);
        EXPECT_EQ(feed(answer(UnitAnswers::status())), 1);
        for (int result : {301, 311, 321}) EXPECT_EQ(result_of(dev, result), -1);
    }
    // The host's list covers the whole test, so it opens with the clock frame sent before the
    // loop.
    EXPECT_EQ(host.commands, (std::vector<Command>{frame(0x4E, kTimeBytes), parameter(0x00, 0xF5),
                                                   frame(0x45, {0x10})}));
}

}  // namespace
