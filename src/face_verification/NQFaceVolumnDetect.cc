/*
 * Takes the absolute value of each 16-bit sample, averages those that count as loud, and reports a
 * voice when there are enough of them and their average is high enough.
 */
#include "face_verification/NQFaceVolumnDetect.h"

#include <cstring>

namespace {
constexpr int32_t kLoudMagnitude = 250;
constexpr int32_t kMinLoudSamples = 3200;  // 0.4 s at 8000 Hz
constexpr float kVoiceMean = 375.0f;
}  // namespace

extern "C" int32_t NQFaceVolumnDetectProcess(const int16_t* samples, int32_t length) {
  if (!samples || length < 0) return -1;
  if (length < 2) return 0;
  const int32_t count = length / 2;
  float sum = 0.0f;
  int32_t loud = 0;
  for (int32_t i = 0; i < count; ++i) {
    int16_t s;
    // The caller's buffer need not be aligned.
    std::memcpy(&s, reinterpret_cast<const unsigned char*>(samples) + size_t(i) * 2, 2);
    // Widened to 32 bits before negating, so -32768 gives 32768, which an int16_t cannot hold.
    int32_t magnitude = s < 0 ? -int32_t(s) : int32_t(s);
    if (magnitude >= kLoudMagnitude) {
      ++loud;
      sum += float(magnitude);
    }
  }
  if (loud < kMinLoudSamples) return 0;
  return sum / float(loud) >= kVoiceMean ? 1 : 0;
}
