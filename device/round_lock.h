// SPDX-License-Identifier: MIT
#pragma once

#include <mutex>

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
 *  DeviceIoControl never take this lock. */
class RoundLock {
public:
    /** Held by a main-loop operation or LoadFromCache. */
    class Call {
    public:
        explicit Call(RoundLock& lock) : lock_(lock) { lock_.mutex_.lock(); }
        ~Call() { lock_.mutex_.unlock(); }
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
    std::recursive_mutex mutex_;
    bool in_round_ = false;  // only the thread that holds mutex_ reads or writes it
};
