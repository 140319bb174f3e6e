// SPDX-License-Identifier: MIT
#include "tools/control/control_gate.h"

#include <algorithm>

#include "tools/errors.h"
#include "tools/text.h"

namespace tool {

namespace {

// Requests waiting in a line master for one unit.
constexpr std::size_t kPerUnit = 1;
// Ids of requests carried out, per data id: one seen again within these is
// a request delivered again.
constexpr std::size_t kIdsKept = 256;
constexpr auto kIdsFor = std::chrono::minutes(10);
// Refusals said on standard error per second; the rest are counted.
constexpr int kSaidPerSecond = 32;

}  // namespace

ControlMessage ControlGate::read(const ControlIn& in, ControlResult& result) const
{
    std::string& reason = result.reason;
    reason = "too_long";
    if (in.too_long) throw BadInput(too_long_text());
    reason = "not_json";
    ControlMessage m;
    try {
        m = parse_control_message(in.payload);
    } catch (const BadInput& e) {
        if (std::string(e.what()).rfind("not JSON", 0) != 0) reason = "bad_request";
        throw;
    }
    result.request = m.request;
    result.id = m.id;
    // A retained request would be carried out at every start and every
    // reconnect.
    reason = "retained";
    if (in.retained)
        throw BadInput(
            "retained: a request is never taken from a retained message "
            "(publish it with retain off)");
    return m;
}

void ControlGate::admit(ControlResult& result, Clock::time_point now)
{
    std::string& reason = result.reason;
    const std::string& data_id = result.data_id;
    reason = "duplicate";
    auto& ids = ids_seen_[data_id];
    while (!ids.empty() && (ids.size() > kIdsKept || now - ids.front().second > kIdsFor))
        ids.pop_front();
    const std::string id = result.id.asString();
    if (std::any_of(ids.begin(), ids.end(), [&](const auto& x) { return x.first == id; }))
        throw BadInput("duplicate: id " + id +
                       " was carried out within the last 10 minutes (a request "
                       "delivered again, or an id used twice)");
    reason = "busy";
    std::size_t& pending = pending_of_[data_id];
    if (pending >= kPerUnit)
        throw BadInput("busy: " + std::to_string(kPerUnit) +
                       (kPerUnit == 1 ? " request waits" : " requests wait") + " for data id " +
                       data_id);
    reason.clear();
    ids.emplace_back(id, now);
    ++pending;
}

void ControlGate::refused(const ControlIn& in, ControlResult& result, const std::string& why,
                          Clock::time_point now)
{
    result.error = why;
    if (result.request.isNull() && !in.too_long) result.request = in.payload;
    say("control request for data id " + in.data_id + " refused: " + why, now);
}

void ControlGate::say(const std::string& line, Clock::time_point now)
{
    if (now - said_since_ >= std::chrono::seconds(1)) {
        if (unsaid_ > 0)
            tell_(std::to_string(unsaid_) +
                      " more control requests refused, not shown (counted in "
                      "<prefix>/status/stats)",
                  LogLevel::kWarning);
        said_since_ = now;
        said_ = 0;
        unsaid_ = 0;
    }
    if (said_ < kSaidPerSecond) {
        ++said_;
        tell_(line, LogLevel::kWarning);
    } else {
        ++unsaid_;
    }
}

ControlResult ControlGate::outcome(ControlResult res, const ControlEvent& req,
                                   const ControlEvent& rb)
{
    res.carried_out = true;
    res.request_event = req;
    res.read_back = rb;
    if (req.result != 0) {
        res.error =
            "the driver did not take the request (result " + std::to_string(req.result) + ")";
        res.reason = "driver_refused";
    } else if (!rb.answered) {
        res.error = "no answer from the unit";
        res.reason = "no_answer";
    } else if (rb.rtn != 0) {
        res.error = "the unit refused the request: RTN " + std::to_string(rb.rtn) + " (" +
                    rtn_meaning(rb.rtn) + ")";
        res.reason = "unit_refused";
    }
    return res;
}

}  // namespace tool
