// SPDX-License-Identifier: MIT
#include "host/standin/line_master.h"

#include <algorithm>

#include "host/standin/device_state.h"

namespace standin {

// Sends one queued request at a time and ties each answer to the device that was asked. poll() and
// queue() fill the lists, and tick() passes its gates in order (open exchange, quiet gap, pause,
// jobs, requests, due cycles) before it writes a frame. receive() stamps the time and hands the
// bytes to the line, whose verdict comes back through answers() or damaged(). open_ links the two
// paths: tick() sets it on sending, and an answer, damage, a time-out or forget() clears it. Only
// jobs_ is behind a mutex; the rest has no locking.
LineMaster::Timing LineMaster::Timing::for_baud(int baud)
{
    Timing t;
    t.baud = baud;
    if (baud > 0) {
        // The long long product is divided with truncation: 2400 baud gives 800 ms, 115200 gives
        // 16 ms (16.67 cut). Zero or a negative baud skips this and keeps the 200 ms defaults.
        t.pause = std::chrono::milliseconds(200LL * 9600 / baud);
        t.quiet_gap = t.pause;
    }
    return t;
}

LineMaster::LineMaster(Line& line, Write write, Timing timing)
    : line_(line), write_(std::move(write)), timing_(timing)
{
    // The destructor uses line_ again, so the line must outlive its master.
    line_.set_master(this);
}

LineMaster::~LineMaster()
{
    // Another master may have been attached since; its registration must stay.
    if (line_.master() == this) line_.set_master(nullptr);
}

void LineMaster::poll(PMBusProtocol& dev)
{
    // The default TimePoint is the clock's epoch, so the first cycle is due at the next free turn.
    polled_.push_back({&dev, TimePoint{}});
}

void LineMaster::forget(PMBusProtocol& dev)
{
    const auto gone = std::remove_if(polled_.begin(), polled_.end(),
                                     [&](const Polled& p) { return p.dev == &dev; });
    if (gone != polled_.end()) {
        polled_.erase(gone, polled_.end());
        // Removal can leave turn_ past the end: with turn_ 2 and two devices left it becomes 0. An
        // empty list is handled apart because the modulo would divide by zero.
        turn_ = polled_.empty() ? 0 : turn_ % polled_.size();
    }
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const Request& r) { return r.dev == &dev; }),
                 queue_.end());
    if (open_ == &dev) {
        open_ = nullptr;
        quiet_ = true;  // its answer may still come: a quiet gap first
    }
}

void LineMaster::queue(PMBusProtocol& dev, const unsigned char* frame, std::size_t n)
{
    // The frame is copied, so the caller may reuse its buffer at once; dev is kept as a bare
    // pointer.
    queue_.push_back({&dev, std::vector<unsigned char>(frame, frame + n)});
}

void LineMaster::between_exchanges(std::function<void()> fn)
{
    const std::lock_guard<std::mutex> lock(jobs_mutex_);
    jobs_.push_back(std::move(fn));
}

bool LineMaster::idle() const
{
    return open_ == nullptr && queue_.empty();
}

LineMaster::Polled* LineMaster::polled(const PMBusProtocol& dev)
{
    for (Polled& p : polled_)
        if (p.dev == &dev) return &p;
    return nullptr;
}

const LineMaster::Polled* LineMaster::polled(const PMBusProtocol& dev) const
{
    // The cast only shares the search above, which modifies nothing, and the result is const
    // again.
    return const_cast<LineMaster*>(this)->polled(dev);
}

namespace {
const LineMaster::Counts kNeverAsked{};

bool adr_before(const std::pair<std::uint8_t, LineMaster::Counts>& c, std::uint8_t adr)
{
    return c.first < adr;
}
}  // namespace

const LineMaster::Counts& LineMaster::counts(std::uint8_t adr) const
{
    // counts_ is kept sorted by address. lower_bound finds the first entry not below adr: with
    // entries 1 and 4, asking for 3 lands on 4, which does not match, so the zero counts are
    // returned.
    const auto it = std::lower_bound(counts_.begin(), counts_.end(), adr, adr_before);
    return it != counts_.end() && it->first == adr ? it->second : kNeverAsked;
}

LineMaster::Counts& LineMaster::counts_of(const PMBusProtocol& dev)
{
    // The address is read at each call, so devices with the same address share one entry, and a
    // changed address starts counting under the new one.
    const std::uint8_t adr = state_of(dev).adr;
    auto it = std::lower_bound(counts_.begin(), counts_.end(), adr, adr_before);
    // Inserting at the position found keeps the order that the binary search relies on.
    if (it == counts_.end() || it->first != adr) it = counts_.insert(it, {adr, Counts{}});
    return it->second;
}

std::uint64_t LineMaster::answered(const PMBusProtocol& dev) const
{
    return counts(state_of(dev).adr).exchanges;
}

int LineMaster::last_rtn(const PMBusProtocol& dev) const
{
    const Polled* p = polled(dev);
    // A device that is not on the polled list also gives -1, even if it has answered a queued
    // request.
    return p != nullptr ? p->last_rtn : -1;
}

void LineMaster::receive(const unsigned char* data, std::size_t n, TimePoint now)
{
    // An empty read must not move last_rx_, or it would prolong a quiet gap.
    if (n == 0) return;
    // Set before the line sees the bytes, because answers() starts the pause from now_.
    now_ = now;
    last_rx_ = now;
    line_.receive(data, n);
}

bool LineMaster::answers(PMBusProtocol& dev, const unsigned char* decoded)
{
    // Only the unit asked answers, and only once: a late answer, a second
    // one, or one with no request open would land in another query's field.
    if (open_ != &dev) return false;
    open_ = nullptr;
    free_at_ = now_ + timing_.pause;
    ++counts_of(dev).exchanges;
    if (Polled* p = polled(dev)) p->last_rtn = decoded[3];
    return true;
}

PMBusProtocol* LineMaster::damaged()
{
    // Null means no exchange was open and nothing is counted. Unlike fail_exchange(), this does
    // not call process_error() but returns the device to the caller.
    PMBusProtocol* dev = open_;
    if (dev == nullptr) return nullptr;
    ++counts_of(*dev).damaged;
    open_ = nullptr;
    quiet_ = true;
    return dev;
}

void LineMaster::fail_exchange(TimePoint now)
{
    // open_ must not be null here; tick() checks it. It is cleared before process_error() so that
    // the device's handler already finds the exchange closed.
    PMBusProtocol* dev = open_;
    open_ = nullptr;
    quiet_ = true;
    // The quiet gap runs from the time-out at the earliest, as the last byte may be long past.
    last_rx_ = std::max(last_rx_, now);
    ++counts_of(*dev).timeouts;
    dev->process_error();
}

bool LineMaster::run_between_exchanges()
{
    std::function<void()> job;
    {
        const std::lock_guard<std::mutex> lock(jobs_mutex_);
        if (jobs_.empty()) return false;
        // The job is moved out and run after the lock is released, so it may call
        // between_exchanges() itself without a deadlock.
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    job();
    return true;
}

LineMaster::TimePoint LineMaster::tick(TimePoint now)
{
    now_ = now;
    TimePoint next = now + std::chrono::seconds(1);
    if (open_ != nullptr) {
        // An answer under way when the time runs out is not cut off.
        if (now >= deadline_ && line_.in_frame() && now - last_rx_ < kByteGap)
            deadline_ = last_rx_ + kByteGap;
        // With the deadline at 1000 ms and the last byte of an unfinished frame at 980, a tick at
        // 1000 moves the deadline to 1030. Further bytes can move it again.
        if (now < deadline_) return std::min(next, deadline_);
        fail_exchange(now);
    }
    if (quiet_) {
        // Bytes arriving during the gap move last_rx_ and so start the gap afresh.
        const TimePoint quiet_until = last_rx_ + timing_.quiet_gap;
        if (now < quiet_until) return std::min(next, quiet_until);
        quiet_ = false;
    }
    if (now < free_at_) return std::min(next, free_at_);
    // Control requests go between exchanges, never into a device's cycle,
    // one at a time.
    if (queue_.empty() && run_between_exchanges() && queue_.empty()) return now;
    // A job that queued a request falls through to here and its request goes out in this same
    // call. After one that queued nothing, the return of now above asks for another tick at once.
    if (queue_.empty()) {
        for (std::size_t k = 0; k < polled_.size() && queue_.empty(); ++k) {
            Polled& p = polled_[(turn_ + k) % polled_.size()];
            if (p.next_cycle > now) {
                next = std::min(next, p.next_cycle);
                continue;
            }
            turn_ = (turn_ + k + 1) % polled_.size();
            // Counted from the actual start, so a late cycle shifts the following ones instead of
            // causing a burst to catch up.
            p.next_cycle = now + timing_.cycle_period;
            p.dev->RefreshStatus();
        }
    }
    if (queue_.empty()) return next;
    Request r = std::move(queue_.front());
    queue_.pop_front();
    // What arrived before the request is no answer to it.
    line_.discard_partial();
    line_.on_the_line(r.frame.data(), r.frame.size());
    write_(r.frame.data(), r.frame.size());
    // Set after write_ returns: if that throws, no exchange is left open, though the request has
    // already left the queue.
    open_ = r.dev;
    // The time-out runs from the request's last byte on the line.
    const auto on_line = std::chrono::milliseconds(static_cast<long long>(r.frame.size()) * 10 *
                                                   1000 / std::max(timing_.baud, 1));
    // Ten bits go on the line per byte: 18 bytes at 9600 baud take 18 ms (18.75 cut), so with a
    // 500 ms time-out the deadline is now plus 518 ms.
    deadline_ = now + on_line + timing_.answer_timeout;
    return std::min(next, deadline_);
}

}  // namespace standin
