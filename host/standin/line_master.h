// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "host/standin/line.h"

namespace standin {

/** The master of a polled line, keeping the line discipline of a site's
 *  controller: one exchange at a time, the devices taking turns.
 *
 *  A device's requests (its SendData) are queued and sent when the line is
 *  free: no exchange open, the pause after the last good answer over, and,
 *  after an exchange that failed, a quiet gap in which nothing arrived.
 *  Input that arrives while no exchange is open is dropped, and so is an
 *  answer from any other address than the one asked. An answer that does
 *  not come within the time-out ends the exchange with process_error.
 *
 *  Time is passed in: the caller reads the clock, a test sets it. Every
 *  call but between_exchanges() belongs to the line's own thread. */
class HOST_API LineMaster : public Exchange {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Write = std::function<void(const unsigned char*, std::size_t)>;

    struct Timing {
        std::chrono::milliseconds pause{200};           // after a good answer
        std::chrono::milliseconds answer_timeout{500};  // from the end of a request
        std::chrono::milliseconds quiet_gap{200};       // after an exchange that failed
        std::chrono::milliseconds cycle_period{1000};   // from one cycle of a device to its next
        int baud = 9600;                                // for the time a request takes to send
        /** The pause and the quiet gap of 200 ms at 9600 baud, scaled to baud. */
        static Timing for_baud(int baud);
    };

    struct Counts {
        std::uint64_t exchanges = 0;
        std::uint64_t timeouts = 0;
        std::uint64_t damaged = 0;  // answers that arrived damaged
    };

    /** write puts bytes on the line. The master attaches itself to line. */
    LineMaster(Line& line, Write write, Timing timing);
    ~LineMaster() override;
    LineMaster(const LineMaster&) = delete;
    LineMaster& operator=(const LineMaster&) = delete;

    /** Polls dev in its turn: RefreshStatus starts each of its cycles. */
    void poll(PMBusProtocol& dev);
    /** Stops polling dev and drops its requests, an exchange open with it
     *  included (its answer, should it come, is dropped): before dev is
     *  taken off the line and destroyed. */
    void forget(PMBusProtocol& dev);
    /** A request of dev for the line; sent when the line is free. */
    void queue(PMBusProtocol& dev, const unsigned char* frame, std::size_t n);
    /** Runs fn on the line's thread between exchanges, when no request is
     *  waiting, before the next cycle starts. Safe on any thread. */
    void between_exchanges(std::function<void()> fn);

    /** Bytes received at now. */
    void receive(const unsigned char* data, std::size_t n, TimePoint now);
    /** Does what is due at now: ends an exchange that timed out, sends the
     *  next request, starts the next cycle. Returns when something is next
     *  due (never later than now plus a second). */
    TimePoint tick(TimePoint now);

    bool exchange_open() const { return open_ != nullptr; }
    /** Whether nothing is open, waiting or queued. */
    bool idle() const;
    /** The counts of adr, all zero for an address never asked; valid until
     *  an address is first counted. */
    const Counts& counts(std::uint8_t adr) const;
    const Timing& timing() const { return timing_; }
    /** How many answers dev took. */
    std::uint64_t answered(const PMBusProtocol& dev) const;
    /** The RTN of the last answer dev took, -1 before any. */
    int last_rtn(const PMBusProtocol& dev) const;

    bool answers(PMBusProtocol& dev, const unsigned char* decoded) override;
    PMBusProtocol* damaged() override;

private:
    struct Request {
        PMBusProtocol* dev;
        std::vector<unsigned char> frame;
    };
    struct Polled {
        PMBusProtocol* dev;
        TimePoint next_cycle;
        int last_rtn = -1;
    };
    /** The counts of dev's address, made on first use. */
    Counts& counts_of(const PMBusProtocol& dev);
    Polled* polled(const PMBusProtocol& dev);
    const Polled* polled(const PMBusProtocol& dev) const;
    void fail_exchange(TimePoint now);
    bool run_between_exchanges();

    // Longest silence inside one frame before it counts as broken off.
    static constexpr std::chrono::milliseconds kByteGap{50};

    Line& line_;
    Write write_;
    Timing timing_;
    std::vector<Polled> polled_;
    std::size_t turn_ = 0;
    std::deque<Request> queue_;
    PMBusProtocol* open_ = nullptr;  // the device whose request awaits its answer
    TimePoint deadline_;
    TimePoint free_at_;   // the pause after the last answer ends
    bool quiet_ = false;  // after a failed exchange: wait for a quiet gap
    TimePoint last_rx_;
    TimePoint now_;  // the time of the call under way
    // Per address asked, by address.
    std::vector<std::pair<std::uint8_t, Counts>> counts_;

    std::mutex jobs_mutex_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace standin
