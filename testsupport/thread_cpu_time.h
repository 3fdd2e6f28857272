// The processor time the calling thread has used: how much work a thread did, which a loaded
// machine slows down but does not add to, unlike the wall clock.
#pragma once

#include <time.h>

#include <chrono>

namespace mvs::test {

inline std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The same for the whole process, for work a library may spread over worker threads.
inline std::chrono::nanoseconds processCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace mvs::test
