// The test double of Rng: a fixed sequence for a given seed.
#pragma once

#include <mutex>
#include <random>

#include "platform/rng.h"

namespace mvs::platform {

class SeededRng : public Rng {
 public:
  explicit SeededRng(uint64_t seed) : engine_(seed) {}
  // Starts the sequence of `seed` again.
  void seed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.seed(seed);
  }
  uint32_t next32() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(engine_() >> 32);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

}  // namespace mvs::platform
