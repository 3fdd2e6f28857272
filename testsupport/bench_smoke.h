// How long a benchmark's rows run. A full run gives each row the least time or the count it asks
// for. A smoke run (MVS_BENCH_SMOKE=1 and --benchmark_min_time=0, as the test suite runs every
// benchmark) runs each row once and cuts the work inside a row short: it shows in seconds that
// every row runs clean, and its figures mean nothing. Header-only: only benchmark programs link
// Google Benchmark.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace mvs::test {

inline bool benchSmokeRun() {
  static const bool smoke = [] {
    const char* set = std::getenv("MVS_BENCH_SMOKE");
    return set && set[0] && std::strcmp(set, "0") != 0;
  }();
  return smoke;
}

// For a row's MinTime(): `seconds`, or in a smoke run the least there is (one iteration; Google
// Benchmark takes no 0 there).
inline double benchMinTime(double seconds) { return benchSmokeRun() ? 1e-9 : seconds; }

// For a row's Iterations(), or a count of work inside a row (frames, samples, milliseconds held):
// `count`, or `smoke` in a smoke run.
inline int64_t benchCount(int64_t count, int64_t smoke = 1) { return benchSmokeRun() ? smoke : count; }

}  // namespace mvs::test
