// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/control/control_source.h"
#include "tools/outputs/mqtt_topics.h"

namespace tool {

/** The link as a source of control requests (--mqtt-control): the
 *  messages of <prefix>/+/control/set, held for the line's thread, and
 *  the results at <prefix>/<data id>/control/result, counted by reason.
 *
 *  Threads: the connection's thread hands messages over (message); the
 *  tool's thread takes them; a result is told on either. */
class MqttControl : public ControlSource {
public:
    /** wake: the connection's thread is woken for a result to publish. */
    MqttControl(MqttTopics& topics, std::function<void()> wake)
        : topics_(topics), wake_(std::move(wake))
    {
    }

    /** The filter to subscribe to. */
    std::string filter() const { return topics_.prefix() + "/+/control/set"; }
    /** A message that arrived (the connection's thread): held, or past
     *  the bound answered busy at once. Other topics are not looked at. */
    void message(const std::string& topic, const void* payload, int length, bool retained);

    std::vector<ControlIn> take_control(std::size_t most) override;
    /** Publishes the result, with its "time", to <prefix>/<data id>/control/result,
     *  and counts it by its reason for the statistics. */
    void control_result(const ControlResult& result) override;

    /** The results so far by reason, for the statistics. */
    Json::Value counts();

private:
    MqttTopics& topics_;
    std::function<void()> wake_;
    std::mutex mu_;
    std::vector<ControlIn> in_;
    std::map<std::string, std::uint64_t> counts_;  // results by reason
};

}  // namespace tool
