// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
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
 *  A thread holds one device's lock at most and never waits for another's:
 *  a call into a second device from inside the first one's lock (a host
 *  service of its round, a host answering inside its write_pmbus_cmd) might
 *  wait for a thread that waits for the first device in turn. It is refused
 *  as above, at once, whether the second device is busy or not, with the
 *  console line "round lock refused: this thread holds another device's
 *  round lock".
 *
 *  Every heard frame takes it, so the free lock costs a look at the thread's
 *  own flag, one compare-and-swap to take and plain stores to give back. A
 *  waiter, rare (a cache load or a poll cycle from another thread meeting a
 *  frame), yields, then sleeps a little longer at each try, up to a
 *  millisecond, until the holder has returned. */
class RoundLock {
public:
    /** Held by a main-loop operation or LoadFromCache. */
    class Call {
    public:
        explicit Call(RoundLock& lock) : lock_(lock), held_(lock_.enter()) {}
        ~Call()
        {
            if (held_) lock_.leave();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        /** The call must change nothing: it came from a host service of this
         *  device's running round, on its thread, or from a thread inside
         *  another device's lock (and did not take this one). */
        bool refused() const { return !held_ || lock_.in_round_; }

    private:
        RoundLock& lock_;
        bool held_;
    };

    /** Held by RoundDone; started() is false for a refused call. */
    class Round {
    public:
        explicit Round(RoundLock& lock) : call_(lock), lock_(lock), started_(!call_.refused())
        {
            if (started_) lock_.in_round_ = true;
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
    bool enter()
    {
        // In a loaded plug-in each look-up of a thread's own variable is a
        // call: one here, none in leave().
        bool* const self = &holds_one_;
        // Only this thread ever stores its own flag, so a relaxed look suffices.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        if (*self) {
            say_refused();
            return false;
        }
        *self = true;  // nothing else runs on this thread while it waits
        for (int tries = 0;; ++tries) {
            bool* none = nullptr;
            if (owner_.compare_exchange_weak(none, self, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                break;
            if (tries < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(std::min(tries, 1000)));
        }
        depth_ = 1;
        return true;
    }
    void leave()
    {
        if (--depth_ != 0) return;
        *owner_.load(std::memory_order_relaxed) = false;
        owner_.store(nullptr, std::memory_order_release);
    }

    [[gnu::cold, gnu::noinline]] static void say_refused()
    {
        // One write, end of line included: another thread's line may be cut
        // around it, but it stays whole.
        std::cout << "round lock refused: this thread holds another device's round lock\n"
                  << std::flush;
    }

    /** This thread holds a device's lock. Its address, unique to the thread
     *  while it runs, names the lock's owner. */
    static inline thread_local bool holds_one_ = false;

    std::atomic<bool*> owner_{nullptr};
    static_assert(std::atomic<bool*>::is_always_lock_free, "no lock behind the lock");
    // Read and written only by the thread that holds the lock.
    int depth_ = 0;
    bool in_round_ = false;
};
