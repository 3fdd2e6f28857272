// Playing short sounds (voice prompts, beeps). A sink makes players: the ALSA sink plays
// through a device on a thread per sound; the recording sink plays nothing and logs what was
// asked, so tests can check prompts without a sound card.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/media_sample.h"

namespace mvs::platform {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Decodes the whole file; false (and no sound) when it is missing or no audio.
  virtual bool open(const std::string& path) = 0;
  // Seconds, from the decoded samples; 0 before a successful open.
  virtual double duration() const = 0;
  // Starts from the beginning; false when nothing is open.
  virtual bool play() = 0;
  // Stops at once; the completion does not run. Harmless when not playing.
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;
  // 0..1, applied from the next sample on.
  virtual void setVolume(double volume) = 0;
  // Linear fades at the start and the end of each play.
  virtual void setFades(std::chrono::milliseconds fadeIn, std::chrono::milliseconds fadeOut) = 0;
  // Runs, on the player's own thread, when a play reaches the end of the sound.
  virtual void setCompletion(std::function<void()> done) = 0;
};

class SoundSink {
 public:
  virtual ~SoundSink() = default;
  virtual std::unique_ptr<SoundPlayer> makePlayer() = 0;
};

// Plays through an ALSA device ("default", or "null" where there is no sound card).
class AlsaSoundSink : public SoundSink {
 public:
  explicit AlsaSoundSink(std::string device = "default") : device_(std::move(device)) {}
  std::unique_ptr<SoundPlayer> makePlayer() override;

 private:
  std::string device_;
};

// Records each player's opens, plays and stops. A play lasts until stop() or finishPlaying().
class RecordingSoundSink : public SoundSink {
 public:
  struct Event {
    enum Kind { Open, OpenFailed, Play, Stop, Finish } kind;
    std::string path;
    bool operator==(const Event&) const = default;
  };

  RecordingSoundSink();
  ~RecordingSoundSink() override;
  std::unique_ptr<SoundPlayer> makePlayer() override;
  std::vector<Event> events() const;
  // The paths played, in order.
  std::vector<std::string> played() const;
  void clear();
  // Ends every play still going as if its sound had run out (the completions run here).
  void finishPlaying();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace mvs::platform
