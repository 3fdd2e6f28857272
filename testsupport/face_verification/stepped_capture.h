// A camera and a microphone that move with a ManualLoop: each step hands the running capture
// session one frame (from a video file, a list of stills or a generator) and the microphone the
// sound of that frame's time, waits until the capture queues have settled, then advances the
// loop to the next frame's time. Frames are stamped with loop time, so timers, prompts and the
// recording's length all follow the stepped clock, whatever the machine's speed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture_device.h"
#include "platform/capture/frame_source.h"
#include "platform/manual_loop.h"
#include "platform/media/media_sample.h"

namespace mvs::test {

class SteppedCapture {
 public:
  using Frames = std::function<std::unique_ptr<platform::FrameSource>()>;
  static constexpr int kFramesPerSecond = 30;

  // Installs a scripted capture system (a front camera and a microphone on the stepped
  // sources) until destruction. `frames` makes the picture source, again whenever it runs
  // out, so a short video plays in a loop.
  SteppedCapture(platform::ManualLoop& loop, Frames frames);
  ~SteppedCapture();
  SteppedCapture(const SteppedCapture&) = delete;
  SteppedCapture& operator=(const SteppedCapture&) = delete;

  static Frames videoFile(std::string path);
  static Frames stills(std::vector<platform::Image> images);

  // What the microphone hears, played in a loop from each microphone's start; silence
  // until set. 44100 Hz mono is what a phone's microphone gives.
  void setSound(platform::AudioBuffer sound);
  // The picture source from the next frame on (a fresh start of it).
  void setFrames(Frames frames);
  // Queues waited for after each frame, by label prefix: the capture service's, its
  // recorder's and the capture system's access answers by default.
  void setSettledQueues(std::vector<std::string> labelPrefixes) { prefixes_ = std::move(labelPrefixes); }

  // Loop time stands still while `busy` holds (a request out on the network): the loop's tasks
  // still run, so a reply lands at the loop time its request left.
  void setHoldWhile(std::function<bool()> busy) { hold_ = std::move(busy); }

  // One frame time: the frame (dropped when no session runs), the sound up to the next
  // frame's time, settling, then the loop moved to the next frame's time.
  void step();
  // Steps through `d` of loop time.
  void run(std::chrono::milliseconds d);
  // Steps until `done` holds (checked before each step); false when `limit` of loop time
  // passed first.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Waits for the capture queues only.
  void settle();

  // Frames a running session took, and the time stamp (ns of loop time) of the last.
  int framesDelivered() const;
  int64_t lastFrameNs() const;
  // Microphones started so far, and samples they were given.
  int microphonesStarted() const;
  size_t samplesDelivered() const;
  const std::shared_ptr<platform::ScriptedCaptureSystem>& system() const { return system_; }

  struct Channel;

 private:
  std::optional<platform::CameraFrame> nextFrame();

  platform::ManualLoop& loop_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<platform::ScriptedCaptureSystem> system_;
  std::shared_ptr<platform::CaptureSystem> saved_;
  Frames frames_;
  std::unique_ptr<platform::FrameSource> source_;
  std::vector<std::string> prefixes_{"com.ostbank.CaptureService", "com.ostbank.nqrecorder", "capture.access"};
  std::function<bool()> hold_;
  std::chrono::milliseconds start_;
  int64_t index_ = 0;  // frames stepped, delivered or not
};

}  // namespace mvs::test
