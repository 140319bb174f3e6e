// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>

namespace tool {

/** Input the user can fix (a missing file, invalid settings, a settings file
 *  the plug-in refuses): reported in one line, exit status 2. */
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/** Exit statuses of the tool. */
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitInterrupted = 130;

}  // namespace tool
