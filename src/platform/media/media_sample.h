// Samples as the capture queues pass them on: a camera frame or a block of PCM audio, each
// behind one shared immutable handle and stamped by one monotonic clock, so a queue hands a
// sample on by copying a pointer and video and audio line up on one timeline.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image/camera_frame.h"

namespace mvs::platform {

// Nanoseconds on the monotonic clock every capture source stamps its samples with.
int64_t mediaClockNowNs();

// Interleaved signed 16-bit PCM.
struct AudioBuffer {
  int sampleRate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // frames * channels values
  int64_t timestampNs = 0;       // time of the first frame on the media clock

  size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
  int64_t durationNs() const {
    return sampleRate > 0 ? int64_t(frames()) * 1'000'000'000 / sampleRate : 0;
  }
  bool valid() const {
    return sampleRate > 0 && channels > 0 && samples.size() % size_t(channels) == 0;
  }
};

using AudioBufferPtr = std::shared_ptr<const AudioBuffer>;

enum class MediaType { Video, Audio };

// One captured sample: exactly one of the two pointers is set.
struct MediaSample {
  CameraFramePtr video;
  AudioBufferPtr audio;

  static MediaSample of(CameraFramePtr f) { return {std::move(f), nullptr}; }
  static MediaSample of(AudioBufferPtr a) { return {nullptr, std::move(a)}; }
  bool empty() const { return !video && !audio; }
  MediaType type() const { return video ? MediaType::Video : MediaType::Audio; }
  int64_t timestampNs() const {
    return video ? video->timestampNs : audio ? audio->timestampNs : 0;
  }
};

}  // namespace mvs::platform
