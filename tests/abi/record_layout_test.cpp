// SPDX-License-Identifier: MIT
// The record is an external format: the host decodes data type 5145, the
// history keeps it, the cache hands it back. Every target must lay it out
// byte for byte alike.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/record.h"
#include "support/param_names.h"

namespace {

// One case: write sets a single field, and bytes is what must then stand at offset, with zeros
// everywhere else.
struct FieldWrite {
    const char* name;
    std::function<void(VELDRANO_t&)> write;
    std::size_t offset;
    std::vector<unsigned char> bytes;
};

// The offsets are the running sum of the field sizes without padding: data_id takes 4 bytes, the
// 18 analog values 36 from offset 4, status 9 from 40, alarms 35 from 49, params 33 from 84,
// reserved 6 from 117 and stamp 7 from 123, which ends at 130. Testing the first and last element
// of each array exposes a changed length as well as a shift.
const std::vector<FieldWrite> kWrites = {
    {"data_id", [](VELDRANO_t& r) { r.data_id = 0x04030201; }, 0, {1, 2, 3, 4}},
    {"data_id_negative", [](VELDRANO_t& r) { r.data_id = -2; }, 0, {0xFE, 0xFF, 0xFF, 0xFF}},
    {"analog_0", [](VELDRANO_t& r) { r.analog[0] = 0x0605; }, 4, {5, 6}},
    {"analog_1", [](VELDRANO_t& r) { r.analog[1] = 0x0807; }, 6, {7, 8}},
    {"analog_17", [](VELDRANO_t& r) { r.analog[17] = -2; }, 38, {0xFE, 0xFF}},
    {"status_0", [](VELDRANO_t& r) { r.status[0] = 0x81; }, 40, {0x81}},
    {"status_8", [](VELDRANO_t& r) { r.status[8] = 0x82; }, 48, {0x82}},
    {"alarms_0", [](VELDRANO_t& r) { r.alarms[0] = 240; }, 49, {240}},
    {"alarms_34", [](VELDRANO_t& r) { r.alarms[34] = 0x83; }, 83, {0x83}},
    {"params_0", [](VELDRANO_t& r) { r.params[0] = 0x84; }, 84, {0x84}},
    {"params_32", [](VELDRANO_t& r) { r.params[32] = 0x85; }, 116, {0x85}},
    {"reserved_0", [](VELDRANO_t& r) { r.reserved[0] = 0x86; }, 117, {0x86}},
    {"reserved_5", [](VELDRANO_t& r) { r.reserved[5] = 0x87; }, 122, {0x87}},
    {"stamp_0", [](VELDRANO_t& r) { r.stamp[0] = 0x88; }, 123, {0x88}},
    {"stamp_6", [](VELDRANO_t& r) { r.stamp[6] = 0x89; }, 129, {0x89}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of dumping
// the struct's bytes.
void PrintTo(const FieldWrite& w, std::ostream* os)
{
    *os << w.name;
}

class RecordField : public ::testing::TestWithParam<FieldWrite> {};

TEST_P(RecordField, landsOnItsOwnBytesLittleEndian)
{
    const FieldWrite& w = GetParam();
    VELDRANO_t r;
    // Clears the whole object, so only the write under test can leave a non-zero byte.
    std::memset(&r, 0, sizeof r);
    w.write(r);
    std::vector<unsigned char> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);

    // A literal 130 instead of sizeof, so a record of another size fails the comparison by length.
    std::vector<unsigned char> expected(130, 0);
    std::copy(w.bytes.begin(), w.bytes.end(),
              expected.begin() + static_cast<std::ptrdiff_t>(w.offset));
    // Comparing the whole record also catches a write that spills into a neighbouring field.
    EXPECT_EQ(bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(Layout, RecordField, ::testing::ValuesIn(kWrites), ByName());

TEST(RecordLayout, isOneHundredThirtyBytesWithoutAlignment)
{
    EXPECT_EQ(sizeof(VELDRANO_t), 130u);
    // Records stand back to back in the host's buffers and in arrays.
    EXPECT_EQ(alignof(VELDRANO_t), 1u);
    // 3 * 130 = 390.
    EXPECT_EQ(sizeof(VELDRANO_t[3]), 390u);
}

}  // namespace
