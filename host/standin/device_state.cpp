// SPDX-License-Identifier: MIT
#include "host/standin/device_state.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "host/standin/line.h"
#include "host/standin/services.h"

namespace standin {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<const SMDVDevice*, DeviceState> states;
};

Registry& registry()
{
    static Registry r;
    return r;
}

// Bumped whenever a state goes, so that a thread's cached lookup of a
// destroyed device is never taken for a new one at the same address.
// Constant-initialized: read before any registry exists.
std::atomic<std::uint64_t> generation{0};

// Every service call of a device looks its state up; a round makes dozens
// of them, nearly always for the device of the call before.
struct LastLookup {
    const SMDVDevice* dev = nullptr;
    DeviceState* state = nullptr;
    std::uint64_t generation = 0;
};
// The library is linked by the programs that use it, never dlopen()ed:
// its thread-local cache can sit in the static TLS block, reached without a
// __tls_get_addr call.
thread_local LastLookup last [[gnu::tls_model("initial-exec")]];

[[gnu::noinline]] DeviceState& look_up(const SMDVDevice& dev)
{
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    DeviceState& s = r.states[&dev];  // node-based: the reference stays valid
    if (s.services == nullptr) s.services = &DeviceServices::none();
    last = {&dev, &s, generation.load(std::memory_order_relaxed)};
    return s;
}

// The cached state, without the registry's lock.
inline DeviceState& cached_state(const SMDVDevice& dev)
{
    const std::uint64_t gen = generation.load(std::memory_order_acquire);
    if (last.dev == &dev && last.generation == gen) return *last.state;
    return look_up(dev);
}

}  // namespace

DeviceState& state_of(const SMDVDevice& dev)
{
    return cached_state(dev);
}

void forget(const SMDVDevice& dev)
{
    Registry& r = registry();
    std::unique_ptr<Line> own;
    {
        const std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.states.find(&dev);
        if (it == r.states.end()) return;
        own = std::move(it->second.own_line);
        r.states.erase(it);
        generation.fetch_add(1, std::memory_order_release);
    }
    last = {};
}

Line& line_of(PMBusProtocol& dev)
{
    DeviceState& s = state_of(dev);
    if (s.line != nullptr) return *s.line;
    if (!s.own_line) {
        s.own_line = std::make_unique<Line>();
        s.own_line->add(dev);
    }
    return *s.own_line;
}

}  // namespace standin

void attach(SMDVDevice& dev, DeviceServices& services)
{
    standin::state_of(dev).services = &services;
}

DeviceServices& services_of(const SMDVDevice& dev)
{
    return *standin::cached_state(dev).services;
}
