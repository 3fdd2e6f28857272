/*
 * Reads the steady clock, so stamps never jump when the wall time is set.
 */
#include "platform/media/media_sample.h"

#include <chrono>

namespace mvs::platform {

int64_t mediaClockNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace mvs::platform
