// The processor time the calling thread (or the whole process) has used: how much work was done,
// which a loaded machine slows down but does not add to, unlike the wall clock.
#pragma once

#include <time.h>

#include <chrono>

namespace mvs::test {

inline std::chrono::nanoseconds cpuTimeOf(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

inline std::chrono::nanoseconds threadCpuTime() { return cpuTimeOf(CLOCK_THREAD_CPUTIME_ID); }

// For work a library may spread over worker threads.
inline std::chrono::nanoseconds processCpuTime() { return cpuTimeOf(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace mvs::test
