// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>
#include <vector>

// The steps of a conversation a test plays to a device: frames it hears,
// and the calls the host makes between them.
namespace conversation {

struct Step {
    enum Kind { kFrame, kRefresh, kError, kControl } kind;
    std::vector<unsigned char> frame;
    int code = 0;       // kControl: the DeviceIoControl code
    std::string input;  // kControl: its input
    int returns = 1;    // kFrame: what process_payload answers
};

/** A frame heard, and what process_payload answers to it. */
inline Step heard(std::vector<unsigned char> frame, int returns = 1)
{
    return {Step::kFrame, std::move(frame), 0, {}, returns};
}
/** The host's RefreshStatus. */
const Step kRefresh{Step::kRefresh, {}, 0, {}, 1};
/** The host's process_error. */
const Step kError{Step::kError, {}, 0, {}, 1};
/** A control request through DeviceIoControl. */
inline Step control(int code, std::string input)
{
    return {Step::kControl, {}, code, std::move(input), 0};
}

/** a, then b. */
inline std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/** The bytes without the last one: an answer one byte short. */
inline std::vector<unsigned char> shorter(std::vector<unsigned char> v)
{
    v.pop_back();
    return v;
}

}  // namespace conversation
