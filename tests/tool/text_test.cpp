// SPDX-License-Identifier: MIT
// The texts every output of veldrano-host shares: the record's stamp, numbers
// as the event writer writes them, RTN meanings, hex and the default name of
// an analog value.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/text.h"
#include "tools/value_names.h"

namespace {

struct StampCase {
    const char* name;
    std::vector<unsigned char> stamp;  // year high, year low, month, day, hour, minute, second
    const char* text;                  // "": no date
};

TEST(Text, StampTime)
{
    const StampCase cases[] = {
        {"a_record_of_today", {0x07, 0xEA, 12, 18, 11, 30, 26}, "2026-12-18T11:30:26"},
        {"year_below_1000_padded", {0x03, 0xE7, 1, 2, 3, 4, 5}, "0999-01-02T03:04:05"},
        {"year_0", {0x00, 0x00, 1, 1, 0, 0, 0}, "0000-01-01T00:00:00"},
        {"year_above_9999_written_whole", {0x27, 0x10, 1, 1, 0, 0, 0}, "10000-01-01T00:00:00"},
        {"last_second_of_a_year", {0x07, 0xEA, 12, 31, 23, 59, 59}, "2026-12-31T23:59:59"},
        {"month_0", {0x07, 0xEA, 0, 18, 11, 30, 26}, ""},
        {"month_13", {0x07, 0xEA, 13, 18, 11, 30, 26}, ""},
        {"day_0", {0x07, 0xEA, 12, 0, 11, 30, 26}, ""},
        {"day_32", {0x07, 0xEA, 12, 32, 11, 30, 26}, ""},
        {"hour_24", {0x07, 0xEA, 12, 18, 24, 30, 26}, ""},
        {"minute_60", {0x07, 0xEA, 12, 18, 11, 60, 26}, ""},
        {"second_60", {0x07, 0xEA, 12, 18, 11, 30, 60}, ""},
        {"all_ones", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
    };
    for (const StampCase& c : cases) EXPECT_EQ(tool::stamp_time(c.stamp.data()), c.text) << c.name;
}

TEST(Text, NumberTextAsTheEventWriter)
{
    const std::pair<double, const char*> cases[] = {
        {25, "25.0"},           {0, "0.0"},
        {-3, "-3.0"},           {0.1, "0.1"},
        {-0.5, "-0.5"},         {3.14159265, "3.141593"},
        {1234567, "1234567.0"}, {12345678, "1.234568e+07"},
        {1e7, "1e+07"},         {1e-5, "1e-05"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(tool::number_text(v), text) << v;
}

TEST(Text, RtnMeaningAtTheEdgesOfItsRanges)
{
    const std::pair<int, const char*> cases[] = {
        {0x00, "normal"},         {0x01, "VER error"},      {0x02, "CHKSUM error"},
        {0x03, "LCHKSUM error"},  {0x04, "CID2 invalid"},   {0x05, "command format error"},
        {0x06, "invalid data"},   {0x07, "unknown"},        {0x7F, "unknown"},
        {0x80, "device-defined"}, {0xEF, "device-defined"}, {0xF0, "unknown"},
        {-1, "unknown"},
    };
    for (const auto& [rtn, text] : cases) EXPECT_STREQ(tool::rtn_meaning(rtn), text) << rtn;
}

TEST(Text, HexAndDefaultNames)
{
    EXPECT_EQ(tool::hex_byte(0x4E), "0x4E");
    EXPECT_EQ(tool::hex_byte(0x05), "0x05");
    EXPECT_EQ(tool::hex_byte(0x1FF), "0xFF");  // a byte: the rest cut off
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0xF0};
    EXPECT_EQ(tool::to_hex(bytes, sizeof bytes), "00ab7ff0");
    EXPECT_EQ(tool::to_hex(bytes, 0), "");
    EXPECT_EQ(tool::default_value_name(0), "analog 0");
    EXPECT_EQ(tool::default_value_name(17), "analog 17");
}

}  // namespace
