// SPDX-License-Identifier: MIT
#pragma once

#include <benchmark/benchmark.h>

#include "alloc_counter.h"

namespace bench {

/** Allocations between its construction and report(), per iteration or per
 *  `per` operations of each iteration. */
class AllocMeter {
public:
    AllocMeter() : start_(alloc::counts()) {}
    void report(benchmark::State& state, double per = 1.0) const
    {
        const alloc::Counts now = alloc::counts();
        const double ops = static_cast<double>(state.iterations()) * per;
        state.counters["allocs"] = static_cast<double>(now.allocs - start_.allocs) / ops;
        state.counters["sink_allocs"] =
            static_cast<double>(now.sink_allocs - start_.sink_allocs) / ops;
    }

private:
    alloc::Counts start_;
};

/** CPU time per iteration over the line time of what the iteration handles. */
inline void line_budget(benchmark::State& state, double wire_seconds)
{
    state.counters["line_budget"] = benchmark::Counter(
        wire_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace bench
