// SPDX-License-Identifier: MIT
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

/** A test name made of the letters and digits of s, '_' for the rest. */
inline std::string test_name(std::string s)
{
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

/** Names each case of a parameterised test after its name member. */
struct ByName {
    template <class T>
    std::string operator()(const testing::TestParamInfo<T>& p) const
    {
        return test_name(p.param.name);
    }
};
