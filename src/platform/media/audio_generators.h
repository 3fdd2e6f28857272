// Sound made in code or read from WAV files: the fixtures of the microphone and speaker tests,
// and the beep of the voice-prompt bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/media/media_sample.h"

namespace mvs::platform {

// `ms` of silence.
AudioBuffer makeSilence(int sampleRate, int channels, int ms);
// A sine of `hz` at `amplitude` (0..1 of full scale), every channel alike.
AudioBuffer makeTone(int sampleRate, int channels, int ms, double hz, double amplitude);
// White noise at `amplitude` from a fixed seed, so a test sees the same samples every run.
AudioBuffer makeNoise(int sampleRate, int channels, int ms, double amplitude, uint32_t seed = 1);
// `b` appended to `a`; both must share rate and channels (else `a` unchanged).
AudioBuffer concat(AudioBuffer a, const AudioBuffer& b);

// RIFF WAVE, PCM 16-bit only.
bool writeWav(const std::string& path, const AudioBuffer& audio);
std::optional<AudioBuffer> readWav(const std::string& path);

// The samples split into consecutive buffers of `frames` frames, stamped from `startNs` on.
std::vector<AudioBufferPtr> splitAudio(const AudioBuffer& audio, size_t frames, int64_t startNs);

}  // namespace mvs::platform
