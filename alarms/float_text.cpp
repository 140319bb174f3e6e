// SPDX-License-Identifier: MIT
#include "alarms/float_text.h"

#include <charconv>

namespace alarms {

std::string float_text(float v)
{
    // The longest text, "-1.17549435e-38", has 15 characters.
    char buf[24];
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
    return std::string(buf, r.ptr);
}

}  // namespace alarms
