// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/events.h"

namespace tool {

/** A control message as a source hands it over. */
struct ControlIn {
    std::string data_id;  // the unit it is for, as sent
    std::string payload;  // empty when too_long
    bool too_long = false;
    bool retained = false;  // the source kept it, or it was published so
};

/** Where control requests come from and where their results go: the
 *  session takes the requests between exchanges and tells each result. */
class ControlSource {
public:
    virtual ~ControlSource() = default;
    /** Up to most of the requests that arrived, oldest first. */
    virtual std::vector<ControlIn> take_control(std::size_t most) = 0;
    /** The result of one of them, carried out or refused. */
    virtual void control_result(const ControlResult& result) = 0;
};

}  // namespace tool
