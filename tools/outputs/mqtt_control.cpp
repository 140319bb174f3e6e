// SPDX-License-Identifier: MIT
#include "tools/outputs/mqtt_control.h"

#include <iterator>

#include "tools/control/device_control.h"
#include "tools/json_events.h"

namespace tool {

namespace {

// Control messages held for the line's thread. A message longer than
// kControlMessageBytes is handed on without its payload, which is never
// copied.
constexpr std::size_t kControlQueue = 256;

}  // namespace

void MqttControl::message(const std::string& t, const void* payload, int length, bool retained)
{
    // The connection's thread only hands the message over: the line's
    // thread reads it and carries it out between exchanges.
    const std::string head = topics_.prefix() + "/";
    const std::string tail = "/control/set";
    if (t.size() <= head.size() + tail.size() || t.compare(0, head.size(), head) != 0 ||
        t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
        return;
    ControlIn in;
    in.data_id = t.substr(head.size(), t.size() - head.size() - tail.size());
    in.retained = retained;
    if (length > static_cast<int>(kControlMessageBytes))
        in.too_long = true;
    else if (length > 0)
        in.payload.assign(static_cast<const char*>(payload), static_cast<std::size_t>(length));
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (in_.size() < kControlQueue) {
            in_.push_back(std::move(in));
            return;
        }
    }
    // Answered at once, never dropped unsaid: the line's thread has more
    // than it takes in while the line keeps its pace.
    ControlResult busy;
    busy.data_id = in.data_id;
    busy.request = in.payload;
    busy.error = "busy: " + std::to_string(kControlQueue) + " requests wait for the line";
    busy.reason = "busy";
    control_result(busy);
}

std::vector<ControlIn> MqttControl::take_control(std::size_t most)
{
    std::vector<ControlIn> out;
    std::lock_guard<std::mutex> lk(mu_);
    if (in_.size() <= most) {
        out.swap(in_);
    } else {
        const auto end = in_.begin() + static_cast<std::ptrdiff_t>(most);
        out.assign(std::make_move_iterator(in_.begin()), std::make_move_iterator(end));
        in_.erase(in_.begin(), end);
    }
    return out;
}

void MqttControl::control_result(const ControlResult& r)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++counts_[r.error.empty() ? "carried_out" : r.reason.empty() ? "refused" : r.reason];
    }
    Json::Value result = event_value(r);
    result["time"] = mqtt_utc_now();
    topics_.hand_over(MqttOutgoing{topics_.prefix() + "/" + r.data_id + "/control/result",
                                   topics_.text(result), false});
    wake_();
}

Json::Value MqttControl::counts()
{
    Json::Value k(Json::objectValue);
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [reason, n] : counts_) k[reason] = Json::UInt64(n);
    return k;
}

}  // namespace tool
