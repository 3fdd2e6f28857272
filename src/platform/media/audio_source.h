// Microphones. A source opens its device on start() and hands S16 buffers, stamped on the
// media clock, to a callback on a thread of its own until stop() returns.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/media/media_sample.h"

namespace mvs::platform {

enum class AudioAccess {
  Authorized,   // the device opened
  Denied,       // the system refused it (EACCES, EPERM)
  Unavailable,  // no such device, or it would not take S16 at the rate asked
};

using AudioBufferHandler = std::function<void(AudioBufferPtr)>;

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Opens the device and, when authorised, starts delivering. A second start while running
  // answers Authorized and changes nothing.
  virtual AudioAccess start(AudioBufferHandler handler) = 0;
  // Stops delivering; once it returns the handler is never called again. Not from the handler.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
};

// ALSA capture, S16 interleaved. PulseAudio and PipeWire serve "default" through ALSA's
// plug-ins; "null" gives silence without hardware.
class AlsaAudioSource : public AudioSource {
 public:
  explicit AlsaAudioSource(std::string device = "default", int sampleRate = 44100,
                           int channels = 1, int periodFrames = 1024);
  ~AlsaAudioSource() override;

  AudioAccess start(AudioBufferHandler handler) override;
  void stop() override;
  bool isRunning() const override { return running_; }

 private:
  void run(void* pcm, AudioBufferHandler handler);

  std::string device_;
  int sampleRate_, channels_, periodFrames_;
  std::mutex mutex_;
  std::atomic<bool> running_{false}, stopping_{false};
  std::thread thread_;
};

// Plays a buffer through as if captured: periods of `periodFrames` frames, stamped on the media
// clock from start(). Paced in real time, or as fast as the handler takes them.
class GeneratedAudioSource : public AudioSource {
 public:
  GeneratedAudioSource(AudioBuffer content, int periodFrames = 1024, bool realTime = false,
                       bool loop = false);
  ~GeneratedAudioSource() override;

  AudioAccess start(AudioBufferHandler handler) override;
  void stop() override;
  bool isRunning() const override { return running_; }
  // Waits until every period has been delivered (never for a looping source).
  void waitUntilDone();

 private:
  AudioBuffer content_;
  int periodFrames_;
  bool realTime_, loop_;
  std::mutex mutex_;
  std::atomic<bool> running_{false}, stopping_{false};
  std::thread thread_;
};

}  // namespace mvs::platform
