// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

// Counts every heap allocation of the benchmark process: the replaced global
// operator new (all forms) and malloc, calloc and realloc, which this binary
// interposes for every library it loads. Single-threaded use.
namespace alloc {

struct Counts {
    std::uint64_t allocs = 0;       // allocations outside host sinks
    std::uint64_t sink_allocs = 0;  // allocations made inside a host sink
    std::uint64_t bytes = 0;        // bytes requested by the allocations outside sinks
};

Counts counts();

/** Marks the host sink a device called: its allocations count apart. */
struct SinkScope {
    SinkScope();
    ~SinkScope();
    SinkScope(const SinkScope&) = delete;
    SinkScope& operator=(const SinkScope&) = delete;
};

/** Bytes in use on the heap (allocated chunks, mmapped ones included). */
std::size_t heap_in_use();

/** Bytes held by the blocks allocated and not yet freed (their usable
 *  size), exact where heap_in_use shows nothing of blocks the allocator
 *  had cached; only differences mean something. */
std::int64_t live_bytes();

}  // namespace alloc
