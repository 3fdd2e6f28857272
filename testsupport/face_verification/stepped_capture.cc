/*
 * Feeds a running capture session one frame and one stretch of sound per step, so a test moves the
 * whole pipeline by hand. step() puts a frame into the one-frame slot of a shared Channel, the
 * camera's read() takes it out on the session's capture thread, and step() waits until that thread
 * is back for more. The sound is then handed to the microphone handlers on the stepping thread,
 * and last the loop is moved on. Camera state is guarded by one mutex and microphone state by
 * another; where both are held, the microphone's is taken first.
 */
#include "testsupport/face_verification/stepped_capture.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dispatch_queue.h"
#include "platform/media/audio_generators.h"
#include "platform/media/audio_source.h"

namespace mvs::test {

using namespace std::chrono_literals;

namespace {
constexpr auto kWaitLimit = 20s;  // reached only when a session hangs
constexpr int kSampleRate = 44100;
}  // namespace

// Held by shared_ptr from the driver and from each device it makes, so a camera or microphone that
// the session still keeps stays usable after the SteppedCapture is gone.
struct SteppedCapture::Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<platform::CameraFrame> slot;
  int cameras = 0;         // stepped cameras open and not interrupted
  int readersWaiting = 0;  // capture threads inside read() with nothing to return yet
  uint64_t taken = 0;
  int64_t lastNs = -1;
  std::optional<int64_t> cameraClockOffsetNs;  // media clock minus frame stamps, latest camera

  struct Microphone {
    // Only an identity for stop() to compare; it is not dereferenced.
    const void* owner;
    platform::AudioBufferHandler handler;
    bool started = false;  // first sound given
    int64_t firstNs = 0;   // loop time of the first sound
    int64_t clockOffsetNs = 0;
    // Samples per channel given since the first sound. It grows past the sound's length and is
    // wrapped only when samples are copied.
    size_t cursor = 0;
  };
  // Held while a handler runs, so a microphone's stop() returns only after its last buffer.
  std::mutex micMutex;
  std::vector<Microphone> microphones;
  platform::AudioBuffer sound = platform::makeSilence(kSampleRate, 1, 1000);
  int microphonesStarted = 0;
  size_t samples = 0;
};

namespace {

// A live camera that gives what the driver hands it, one frame per read.
class SteppedCamera : public platform::FrameSource {
 public:
  explicit SteppedCamera(std::shared_ptr<SteppedCapture::Channel> c) : c_(std::move(c)) {}
  ~SteppedCamera() override { interrupt(); }
  bool open(std::string*) override {
    std::lock_guard lock(c_->mutex);
    if (!open_) ++c_->cameras;
    open_ = true;
    return true;
  }
  bool live() const override { return true; }
  // Counts the camera out once, however often it is called, and wakes both a blocked read() and a
  // step() waiting for its frame to be taken.
  void interrupt() override {
    std::lock_guard lock(c_->mutex);
    if (open_ && !interrupted_) --c_->cameras;
    interrupted_ = true;
    c_->cv.notify_all();
  }
  std::optional<platform::CameraFrame> read() override {
    std::unique_lock lock(c_->mutex);
    if (interrupted_ || !open_) return std::nullopt;
    // Raised before the notify, because step() reads a waiting reader as the sign that the session
    // has finished with the previous frame.
    ++c_->readersWaiting;
    c_->cv.notify_all();
    c_->cv.wait(lock, [&] { return c_->slot || interrupted_; });
    --c_->readersWaiting;
    if (interrupted_) return std::nullopt;
    auto frame = std::move(c_->slot);
    // Moving out of an optional leaves it engaged, so without the reset the next read() would
    // return an emptied frame at once.
    c_->slot.reset();
    ++c_->taken;
    c_->lastNs = frame->timestampNs;
    if (!anchored_) {
      // The session ties its first frame's stamp to the media clock now: so does the sound.
      anchored_ = true;
      // With the media clock at 5000 ms and a frame stamped 1000 ms the offset is 4000 ms, so
      // sound of loop time 1500 ms is stamped 5500 ms.
      c_->cameraClockOffsetNs = platform::mediaClockNowNs() - frame->timestampNs;
    }
    c_->cv.notify_all();
    return frame;
  }

 private:
  std::shared_ptr<SteppedCapture::Channel> c_;
  bool open_ = false, interrupted_ = false, anchored_ = false;
};

class SteppedMicrophone : public platform::AudioSource {
 public:
  explicit SteppedMicrophone(std::shared_ptr<SteppedCapture::Channel> c) : c_(std::move(c)) {}
  ~SteppedMicrophone() override { stop(); }
  platform::AudioAccess start(platform::AudioBufferHandler handler) override {
    std::lock_guard lock(c_->micMutex);
    // A second start while running keeps the first handler and ignores the new one.
    if (running_) return platform::AudioAccess::Authorized;
    running_ = true;
    c_->microphones.push_back({this, std::move(handler)});
    ++c_->microphonesStarted;
    return platform::AudioAccess::Authorized;
  }
  void stop() override {
    // step() holds this mutex while it calls the handlers and it is not recursive, so a handler
    // must not start or stop a microphone on its own thread.
    std::lock_guard lock(c_->micMutex);
    running_ = false;
    std::erase_if(c_->microphones, [&](const auto& m) { return m.owner == this; });
  }
  bool isRunning() const override { return running_; }

 private:
  std::shared_ptr<SteppedCapture::Channel> c_;
  std::atomic<bool> running_{false};
};

// Worked out from the index instead of adding up a rounded period, so no error builds up: frame 1
// is at 33,333,333 ns and frame 3 at exactly 100,000,000 ns.
int64_t frameNs(int64_t index) { return index * 1'000'000'000 / SteppedCapture::kFramesPerSecond; }

}  // namespace

SteppedCapture::SteppedCapture(platform::ManualLoop& loop, Frames frames)
    : loop_(loop),
      channel_(std::make_shared<Channel>()),
      system_(std::make_shared<platform::ScriptedCaptureSystem>()),
      frames_(std::move(frames)),
      start_(loop.now()) {
  auto channel = channel_;
  system_->setVideoDevices({platform::ScriptedCaptureSystem::camera(
      "stepped-front", platform::DevicePosition::Front, [channel] { return std::make_unique<SteppedCamera>(channel); })});
  auto mic = std::make_shared<platform::CaptureDevice>();
  mic->uniqueID = "stepped-microphone";
  mic->localizedName = "Stepped microphone";
  mic->mediaType = platform::MediaType::Audio;
  mic->makeMicrophone = [channel] { return std::make_unique<SteppedMicrophone>(channel); };
  system_->setAudioDevice(mic);
  // The system installed before is kept for the destructor to put back, so nested instances must
  // end in reverse order.
  saved_ = platform::setCaptureSystem(system_);
}

SteppedCapture::~SteppedCapture() { platform::setCaptureSystem(saved_); }

SteppedCapture::Frames SteppedCapture::videoFile(std::string path) {
  return [path] { return std::make_unique<platform::VideoFileSource>(path); };
}

SteppedCapture::Frames SteppedCapture::stills(std::vector<platform::Image> images) {
  return [images] { return std::make_unique<platform::ImageListSource>(images, kFramesPerSecond); };
}

void SteppedCapture::setSound(platform::AudioBuffer sound) {
  std::lock_guard lock(channel_->micMutex);
  channel_->sound = std::move(sound);
}

void SteppedCapture::setFrames(Frames frames) {
  frames_ = std::move(frames);
  source_.reset();
}

// Two attempts are enough: the first may find the source run out, the second reads a fresh one. A
// source with no frames at all ends in nullopt instead of reopening forever.
std::optional<platform::CameraFrame> SteppedCapture::nextFrame() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!source_) {
      source_ = frames_ ? frames_() : nullptr;
      std::string why;
      if (!source_ || !source_->open(&why)) {
        source_.reset();
        return std::nullopt;
      }
    }
    if (auto f = source_->read()) return f;
    source_.reset();  // ran out: from the start again
  }
  return std::nullopt;
}

void SteppedCapture::settle() {
  for (const auto& prefix : prefixes_) platform::DispatchQueue::waitIdleAll(prefix);
  // A recorder callback may have fed a capture queue again.
  for (const auto& prefix : prefixes_) platform::DispatchQueue::waitIdleAll(prefix);
}

void SteppedCapture::step() {
  settle();
  // Loop time is in whole milliseconds, so it can lie up to half a millisecond past the exact
  // frame time. Frame 2 is due at 66.667 ms but the loop stands at 67 ms; without the 500,000 ns
  // margin below it would be skipped.
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(loop_.now() - start_).count();
  // The loop may have been moved by someone else: the next frame time from here.
  while (frameNs(index_) + 500'000 < nowNs) ++index_;
  const int64_t tNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start_).count() + frameNs(index_);

  // The picture source moves on even when no camera is open, so its pictures keep pace with loop
  // time.
  if (auto frame = nextFrame()) {
    frame->timestampNs = tNs;
    std::unique_lock lock(channel_->mutex);
    if (channel_->cameras > 0) {
      // Both conditions of the wait are needed: a higher count alone could mean the session is
      // still working on the frame, and a waiting reader alone could be one that has not woken
      // yet.
      const uint64_t before = channel_->taken;
      channel_->slot = std::move(*frame);
      channel_->cv.notify_all();
      // Handed over once the capture thread took it and came back for the next.
      channel_->cv.wait_for(lock, kWaitLimit, [&] {
        return channel_->cameras == 0 || (channel_->taken > before && channel_->readersWaiting > 0);
      });
      // Drops a frame nobody took, after a timeout or an interrupted camera, so a later camera
      // doesn't receive an old picture.
      channel_->slot.reset();
    }
  }
  {
    std::lock_guard lock(channel_->micMutex);
    const auto& sound = channel_->sound;
    const size_t frames = sound.frames();
    for (auto& m : channel_->microphones) {
      if (!m.started) {
        m.started = true;
        m.firstNs = tNs;
        m.clockOffsetNs = platform::mediaClockNowNs() - tNs;
      }
      // On the camera's clock once it runs, so sound and pictures of one moment meet.
      {
        std::lock_guard camera(channel_->mutex);
        if (channel_->cameraClockOffsetNs) m.clockOffsetNs = *channel_->cameraClockOffsetNs;
      }
      // Up to the end of this frame's time.
      const size_t target = size_t((tNs - m.firstNs + frameNs(1)) * sound.sampleRate / 1'000'000'000);
      // The target counts from the first sound, so fractions cut off in one step return in a later
      // one: at 44100 Hz a microphone starting with frame 0 has 1469 samples after one step and
      // 2939 after two. An empty sound must stop here, before the modulo by its length.
      if (target <= m.cursor || frames == 0) continue;
      auto block = std::make_shared<platform::AudioBuffer>();
      block->sampleRate = sound.sampleRate;
      block->channels = sound.channels;
      block->timestampNs = m.clockOffsetNs + m.firstNs + int64_t(m.cursor) * 1'000'000'000 / sound.sampleRate;
      block->samples.reserve((target - m.cursor) * size_t(sound.channels));
      for (size_t i = m.cursor; i < target; ++i) {
        const size_t at = (i % frames) * size_t(sound.channels);
        block->samples.insert(block->samples.end(), sound.samples.begin() + long(at),
                              sound.samples.begin() + long(at) + sound.channels);
      }
      channel_->samples += target - m.cursor;
      m.cursor = target;
      m.handler(block);
    }
  }

  settle();
  // Loop time stands still here, so the limit is taken from the real clock, and the short sleep
  // lets other threads finish their work.
  if (hold_) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (hold_() && std::chrono::steady_clock::now() < limit) {
      loop_.drain();
      settle();
      std::this_thread::sleep_for(1ms);
    }
  }

  ++index_;
  // Rounded from the start, not from the last step, so the loop stands at 33, 67 and 100 ms after
  // the first three steps.
  const auto next = start_ + std::chrono::milliseconds(std::llround(double(frameNs(index_)) / 1e6));
  if (next > loop_.now()) loop_.advance(next - loop_.now());
}

// Takes whole steps and may overshoot: 50 ms from the start ends at 67 ms.
void SteppedCapture::run(std::chrono::milliseconds d) {
  const auto end = loop_.now() + d;
  while (loop_.now() < end) step();
}

bool SteppedCapture::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = loop_.now() + limit;
  // Asked before the limit is checked, so a condition met by the last step still counts.
  while (!done()) {
    if (loop_.now() >= end) return false;
    step();
  }
  return true;
}

int SteppedCapture::framesDelivered() const {
  std::lock_guard lock(channel_->mutex);
  return int(channel_->taken);
}

int64_t SteppedCapture::lastFrameNs() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->lastNs;
}

int SteppedCapture::microphonesStarted() const {
  std::lock_guard lock(channel_->micMutex);
  return channel_->microphonesStarted;
}

size_t SteppedCapture::samplesDelivered() const {
  std::lock_guard lock(channel_->micMutex);
  return channel_->samples;
}

}  // namespace mvs::test
