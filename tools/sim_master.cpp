// SPDX-License-Identifier: MIT
#include "tools/sim_master.h"

#include <algorithm>

#include "device/veldrano.h"

namespace tool {

namespace {
// Plays the master's side of the line as a queue of steps. next hands out the front step, calling
// plan_cycle when the queue is empty, and a step that waits sets awaiting_ and a deadline. feed
// clears awaiting_ on a decoder event and check_timeout once the deadline is reached; next does
// not test it, so callers should ask awaiting() first.
std::vector<unsigned char> request(std::uint8_t ver, std::uint8_t adr, unsigned char cid2)
{
    std::vector<unsigned char> out(yd::encoded_size(0));
    out.resize(yd::encode_frame(ver, adr, VELDRANO::kCid1, cid2, nullptr, 0, out.data()));
    return out;
}
}  // namespace

SimMaster::SimMaster(const UnitScenario& scenario, std::uint8_t ver, std::vector<std::uint8_t> adrs,
                     std::chrono::milliseconds answer_timeout)
    : sc_(scenario), ver_(ver), adrs_(std::move(adrs)), timeout_(answer_timeout)
{
}

void SimMaster::plan_cycle()
{
    ++cycle_;
    if (sc_.fault(cycle_, "noise") != nullptr) {
        // Line noise holds neither SOI nor a whole frame.
        static const char junk[] = "\x00\xff\x13junk\r\n\x80";
        // sizeof counts past the leading zero byte, where strlen would stop; the 1 taken off is
        // the terminator.
        steps_.push_back({std::vector<unsigned char>(junk, junk + sizeof junk - 1), false, false});
    }
    if (sc_.fault(cycle_, "other_adr") != nullptr) {
        // One above the highest address is free: 1 and 4 give 5. adrs_ must not be empty.
        const auto none = *std::max_element(adrs_.begin(), adrs_.end()) + 1;
        steps_.push_back({request(ver_, static_cast<std::uint8_t>(none), 0x42), true, false});
    }
    static constexpr unsigned char kQueries[] = {0x42, 0x43, 0x44, 0x47};
    for (const std::uint8_t adr : adrs_)
        for (const unsigned char cid2 : kQueries)
            steps_.push_back({request(ver_, adr, cid2), true, cid2 == 0x47 && adr == adrs_.back()});
}

SimMaster::Step SimMaster::next(Clock::time_point now)
{
    if (steps_.empty()) plan_cycle();
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.wait) {
        awaiting_ = true;
        deadline_ = now + timeout_;
    }
    return s;
}

void SimMaster::feed(const unsigned char* data, std::size_t n)
{
    decoder_.feed(data, n, [this](yd::FrameEvent, const unsigned char*, std::size_t) {
        if (!awaiting_) return;
        awaiting_ = false;
    });
}

bool SimMaster::check_timeout(Clock::time_point now)
{
    if (!awaiting_ || now < deadline_) return false;
    awaiting_ = false;
    return true;
}

}  // namespace tool
