// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

/** One round at a time on a device, whichever host threads drive it.
 *
 *  The main loop (RefreshStatus, process_payload, process_error) and
 *  LoadFromCache each hold the lock for their whole call, so frames, cache
 *  loads and the rounds they complete are serialised per device; a call from
 *  another thread waits until the current one has returned. The lock is
 *  recursive: a host that answers a request on the same thread, inside
 *  write_pmbus_cmd, still reaches process_payload. What must not happen is a
 *  second round inside a round: a host service that RoundDone calls (SendSP,
 *  Reset, CheckThresholdBool, CheckThreshold, DoBatchCheckThreshold,
 *  SaveDeviceHistory) and that calls back into the same device on the same
 *  thread finds the round running, and the call is refused: LoadFromCache
 *  answers 0, the main loop 1, and nothing changes. Get_Value and
 *  DeviceIoControl never take this lock.
 *
 *  Every heard frame takes it, so the free lock costs one compare-and-swap
 *  to take and a plain store to give back. A waiter, rare (a cache load or
 *  a poll cycle from another thread meeting a frame), yields, then sleeps
 *  a little longer at each try, up to a millisecond, until the holder has
 *  returned. */
class RoundLock {
public:
    /** Held by a main-loop operation or LoadFromCache. */
    class Call {
    public:
        explicit Call(RoundLock& lock) : lock_(lock) { lock_.enter(); }
        ~Call() { lock_.leave(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        /** The call came from a host service of this device's running round,
         *  on its thread; it must change nothing. */
        bool inside_round() const { return lock_.in_round_; }

    private:
        RoundLock& lock_;
    };

    /** Held by RoundDone; started() is false for a round inside a round. */
    class Round {
    public:
        explicit Round(RoundLock& lock) : call_(lock), lock_(lock), started_(!lock.in_round_)
        {
            lock_.in_round_ = true;
        }
        ~Round()
        {
            if (started_) lock_.in_round_ = false;
        }
        Round(const Round&) = delete;
        Round& operator=(const Round&) = delete;

        bool started() const { return started_; }

    private:
        Call call_;
        RoundLock& lock_;
        bool started_;
    };

private:
    void enter()
    {
        const std::thread::id self = std::this_thread::get_id();
        // Only this thread ever stores its own id, so a relaxed look suffices.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        for (int tries = 0;; ++tries) {
            std::thread::id none;
            if (owner_.compare_exchange_weak(none, self, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                break;
            if (tries < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(std::min(tries, 1000)));
        }
        depth_ = 1;
    }
    void leave()
    {
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_release);
    }

    std::atomic<std::thread::id> owner_{};
    static_assert(std::atomic<std::thread::id>::is_always_lock_free, "no lock behind the lock");
    // Read and written only by the thread that holds the lock.
    int depth_ = 0;
    bool in_round_ = false;
};
