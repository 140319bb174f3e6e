// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host/api/host_api.h"
#include "tools/json_events.h"

namespace tool {

/** The events as text for a person (--format text): a block per record
 *  (its time, the analog values by index or by the site's names, the
 *  status and parameter bytes, the alarm points active), one line per
 *  raise or clear, per control event and per report, the summary as the
 *  line report. Keeps which alarm points are active. */
class TextFormatter : public EventText {
public:
    /** Text for events in the order made: a record and the alarm points
     *  after it are shown together. */
    std::string format(const std::vector<Json::Value>& events) override;

private:
    std::string record(const Json::Value& e) const;
    std::string point(const Json::Value& e) const;
    void apply(const Json::Value& point);

    // (data id, key, alarm id, index) -> the text of an active point
    std::map<std::tuple<int, std::string, std::string, unsigned>, std::string> active_;
};

/** Lines of the plug-in's console as they come, each distinct line shown
 *  once: a line that was shown before is counted instead. */
class LineCollapser {
public:
    /** Bytes of console output; what to show of them. */
    std::string feed(const char* data, std::size_t n);
    /** The end: a part line, and the counts of the lines held back. */
    std::string finish();

private:
    static constexpr std::size_t kRemembered = 64;
    std::string part_;
    std::vector<std::pair<std::string, std::uint64_t>> seen_;  // line, times held back
};

}  // namespace tool
