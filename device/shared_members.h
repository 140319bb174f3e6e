// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// Members that the host's threads share with a device: data_ready,
// last_update and cmd_state are written by a round or a control request and
// read by Get_Value, DeviceIoControl or the next frame, on whichever thread
// the host calls them. They belong to host classes, whose declared types are
// part of the interface, so they stay plain members and every access of the
// plug-in is atomic instead. last_update is 64 bits: on armv7-a that is one
// ldrexd/strexd pair, never two halves of two rounds.
namespace shared {

template <class T>
constexpr bool accessible_atomically()
{
    return (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) &&
           alignof(T) == sizeof(T);
}

/** The member's value as one whole store left it. */
template <class T>
T load(const T& member)
{
    static_assert(accessible_atomically<T>(), "a size and alignment the target loads at once");
    T value;
    __atomic_load(&member, &value, __ATOMIC_ACQUIRE);
    return value;
}

/** Writes the member at once: a reader sees the old value or this one. */
template <class T>
void store(T& member, T value)
{
    static_assert(accessible_atomically<T>(), "a size and alignment the target stores at once");
    __atomic_store(&member, &value, __ATOMIC_RELEASE);
}

/** Moves the member from expected to desired if it still holds expected. */
inline bool replace(std::int32_t& member, std::int32_t expected, std::int32_t desired)
{
    return __atomic_compare_exchange_n(&member, &expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

}  // namespace shared
