// The voice test on arbitrary PCM and lengths: it reads only the bytes it was given (ASan
// watches the exact end, odd lengths included) and answers only -1, 0 or 1, recomputed here.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "face_verification/NQFaceVolumnDetect.h"
#include "fuzz_support.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fuzz::Heap pcm(data, size);
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.getOrNull());
  const int32_t r = NQFaceVolumnDetectProcess(samples, static_cast<int32_t>(size));
  if (!samples) return check(r == -1), 0;
  int32_t loud = 0;
  float sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) {
    int16_t s;
    std::memcpy(&s, pcm.get() + i, 2);
    int32_t m = std::abs(int32_t(s));
    if (m >= 250) ++loud, sum += float(m);
  }
  check(r == (loud >= 3200 && sum / float(loud) >= 375.0f ? 1 : 0));
  check(NQFaceVolumnDetectProcess(samples, -1) == -1);
  return 0;
}
