// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace tool {

/** A name a site gives one of a unit's 18 analog values: the value shown
 *  is the raw one times scale, in unit. */
struct ValueName {
    unsigned index = 0;  // 0..17
    std::string name;
    std::string unit;
    double scale = 1;
};
using ValueNames = std::vector<ValueName>;

/** What an analog value the site gives no name is shown as: "analog 3". */
inline std::string default_value_name(unsigned index)
{
    return "analog " + std::to_string(index);
}

}  // namespace tool
