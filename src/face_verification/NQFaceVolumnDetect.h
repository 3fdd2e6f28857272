// Whether a recorded sound holds a voice: enough loud samples, loud enough on average.
#pragma once

#include <cstdint>

extern "C" {
// `samples`: signed 16-bit PCM in the machine's order; `length` in bytes (an odd last byte is
// ignored). -1 for a null pointer or a negative length, 1 for a voice, else 0.
int32_t NQFaceVolumnDetectProcess(const int16_t* samples, int32_t length);
}
