// Whole sound files decoded to PCM with FFmpeg (MP3, WAV, AAC, ...), and the resampler that
// turns microphone audio into the rate a consumer wants.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/media/media_sample.h"

struct SwrContext;

namespace mvs::platform {

// Every sample of the file's first audio stream as S16 at its own rate and channel count;
// nullopt when the file cannot be read or holds no decodable audio. The length counts
// decoded samples, so an MP3's encoder padding shows as it will sound.
std::optional<AudioBuffer> decodeSoundFile(const std::string& path);

// Converts S16 audio of one rate and channel count to another, keeping its filter state
// between buffers (default: 8000 Hz mono). Time stamps carry over from the input.
class Resampler {
 public:
  Resampler(int inRate, int inChannels, int outRate = 8000, int outChannels = 1);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  // An input of another rate or channel count, or a failed context, gives an empty buffer.
  AudioBuffer convert(const AudioBuffer& in);
  // What the filter still holds, at the end of a stream.
  AudioBuffer flush();

 private:
  AudioBuffer run(const uint8_t* const* in, int frames, int64_t timestampNs);
  ::SwrContext* ctx_ = nullptr;
  int inRate_, inChannels_, outRate_, outChannels_;
};

}  // namespace mvs::platform
