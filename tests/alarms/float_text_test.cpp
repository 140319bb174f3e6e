// SPDX-License-Identifier: MIT
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include "alarms/float_text.h"

namespace {

using Lim = std::numeric_limits<float>;

float from_bits(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

/** Values where the text's form changes or rounding is close, each with its
 *  neighbours and its negative. */
std::vector<float> edge_values()
{
    std::vector<float> base = {0.0f,
                               Lim::denorm_min(),
                               from_bits(0x007FFFFF),  // the largest denormal
                               from_bits(0x00012345),
                               Lim::min(),
                               Lim::epsilon(),
                               Lim::max(),
                               Lim::infinity(),
                               Lim::quiet_NaN(),
                               16777216.0f,  // 2^24, the last of the consecutive integers
                               123456789.0f,
                               987654321.0f,
                               1.23456789f,
                               0.123456789f,
                               3.14159265f,
                               29.9f,
                               30.1f,
                               0.1f,
                               1e-5f,
                               1e-4f,
                               1e8f,
                               1e9f,
                               1e10f,
                               999999999.0f,
                               99999999.0f};
    for (int i = 0; i <= 1000; ++i) base.push_back(static_cast<float>(i));
    for (int e = -45; e <= 38; ++e) base.push_back(std::pow(10.0f, static_cast<float>(e)));
    for (int e = -149; e <= 127; ++e) base.push_back(std::ldexp(1.0f, e));

    std::vector<float> out;
    for (const float v : base) {
        for (const float x : {v, std::nextafter(v, 0.0f), std::nextafter(v, Lim::infinity())}) {
            out.push_back(x);
            out.push_back(-x);
        }
    }
    return out;
}

constexpr std::size_t kCount = 200000;
constexpr std::size_t kParts = 8;

/** The edge values, then random finite bit patterns of a fixed seed: 200,000
 *  floats, the same on every platform. */
const std::vector<float>& all_values()
{
    static const std::vector<float> values = [] {
        std::vector<float> v = edge_values();
        v.reserve(kCount);
        std::mt19937 gen(1363);
        while (v.size() < kCount) {
            const std::uint32_t bits = static_cast<std::uint32_t>(gen());
            if ((bits & 0x7F800000u) != 0x7F800000u) v.push_back(from_bits(bits));
        }
        return v;
    }();
    return values;
}

// The texts are compared with boost::lexical_cast's, whose own printf takes
// nearly all of the time; the values are split into parts that CTest runs
// side by side.
struct FloatTextPart : testing::TestWithParam<std::size_t> {};

TEST_P(FloatTextPart, textIsTheTextOfLexicalCast)
{
    const std::vector<float>& values = all_values();
    ASSERT_EQ(values.size(), kCount);
    const std::size_t begin = GetParam() * kCount / kParts;
    const std::size_t end = (GetParam() + 1) * kCount / kParts;
    std::size_t mismatches = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const float v = values[i];
        const std::string got = alarms::float_text(v);
        const std::string want = boost::lexical_cast<std::string>(v);
        if (got == want) continue;
        if (++mismatches <= 10)
            ADD_FAILURE() << std::hexfloat << v << ": " << got << " != " << want;
    }
    EXPECT_EQ(mismatches, 0u) << "of " << end - begin;
}

INSTANTIATE_TEST_SUITE_P(Values, FloatTextPart, testing::Range<std::size_t>(0, kParts),
                         [](const testing::TestParamInfo<std::size_t>& p) {
                             return "part_" + std::to_string(p.param);
                         });

}  // namespace
