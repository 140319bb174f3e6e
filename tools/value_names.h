// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/record_view.h"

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

/** An analog value as its name shows it: the raw value times the scale. */
inline double scaled_value(const ValueName& name, std::int16_t raw)
{
    return static_cast<double>(raw) * name.scale;
}

/** One of a record's analog values as its name shows it (scaled_value). */
struct NamedValue {
    const ValueName* name = nullptr;
    double value = 0;
};
using NamedValues = std::vector<NamedValue>;

/** The analog values of a unit data record the names name, scaled, in the
 *  order of the names; none without names or for bytes of another length.
 *  out keeps its room from record to record. */
inline void scale_values(const unsigned char* data, std::size_t n, const ValueNames* names,
                         NamedValues& out)
{
    out.clear();
    if (names == nullptr || !RecordView::is_record(n)) return;
    const RecordView r(data);
    for (const ValueName& v : *names) out.push_back({&v, scaled_value(v, r.analog(v.index))});
}

/** What an analog value the site gives no name is shown as: "analog 3". */
inline std::string default_value_name(unsigned index)
{
    return "analog " + std::to_string(index);
}

}  // namespace tool
