// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace alarms {

/** A float as boost::lexical_cast<std::string> writes it: nine significant
 *  digits without trailing zeros, exponent notation below 1e-4 and from 1e9
 *  on ("29.8999996", "30", "1e+10"), "inf" and "nan" with their sign. */
std::string float_text(float v);

}  // namespace alarms
