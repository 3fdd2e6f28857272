// The recorder of one liveness run: camera and microphone buffers from the capture queue into
// one MP4 (H.264 + AAC). Buffers are handed to a serial write queue without copying; the file
// is opened at the first video buffer, whose time starts the timeline. A main-loop timer counts
// the recording time in 0.05 s steps and stops at 60 s. However the recording ends (stopped,
// destroyed, released, a failed write), the task that finishes it owns the file writer and
// closes the file properly, then reports the outcome once on the main loop. The recorder may
// outlive that loop: it reaches the loop only through the loop's link, so what it would post
// once the loop has gone is let go.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/device_info.h"
#include "platform/dispatch_queue.h"
#include "platform/main_loop.h"
#include "platform/media/media_sample.h"
#include "platform/media/mp4_writer.h"
#include "platform/media/serial_queue.h"

namespace mvs {

enum HJRecordState : long {
  HJRecordStateIdle = 0,      // made, not started
  HJRecordStateStarting = 1,  // startWrite called, writer not yet set up; buffers refused
  HJRecordStateWriting = 2,   // set up; buffers accepted
  HJRecordStateStopped = 3,   // stopped; only what was captured before it is still taken
};

// How a started recording ended.
enum class HJRecordOutcome {
  Finished,         // a complete MP4 at the recorder's URL
  Failed,           // a write failed; the file was closed but may be cut short
  NothingRecorded,  // no video buffer was written (or the file could not be made): no file
};

class AVAssetWriteManagerDelegate {
 public:
  virtual ~AVAssetWriteManagerDelegate() = default;
  // The 60 s limit was reached and writing stopped.
  virtual void finishWriting() {}
  // The share of the 60 s used, from 0 to just above 1.
  virtual void updateWritingProgress(double progress) { (void)progress; }
  // Once per started recording, on the main loop, after the file has been closed.
  virtual void recordingEnded(HJRecordOutcome outcome, const std::string& url) {
    (void)outcome;
    (void)url;
  }
};

// What a first buffer told about its stream; its presence says the stream has been seen.
struct MediaFormatDescription {
  platform::MediaType type = platform::MediaType::Video;
  platform::PixelFormat pixelFormat = platform::PixelFormat::BGRA;
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  static std::optional<MediaFormatDescription> of(const platform::MediaSample& sample);
};

struct OutputSize {
  double width = 0;
  double height = 0;
  bool operator==(const OutputSize&) const = default;
};

class AVAssetWriteManager : public std::enable_shared_from_this<AVAssetWriteManager> {
 public:
  // Video buffers waiting on the write queue at most; more are dropped, so a slow encoder
  // never holds up or floods the capture queue.
  static constexpr int kMaxQueuedVideo = 30;
  // How long a stop waits for a slow encoder to write what was queued before it; what is still
  // queued then is left out, so the file is finished all the same.
  static constexpr std::chrono::seconds kStopDrainLimit{10};

  // `screen`: the main screen's bounds in points, which size the video by `viewType`. Called
  // where `loop` lives (its thread).
  static std::shared_ptr<AVAssetWriteManager> initWithURL(platform::MainLoop& loop, std::string videoUrl,
                                                          long viewType, const platform::ScreenMetrics& screen);
  // The same on the loop's link, from a main-thread object that may outlive the loop.
  static std::shared_ptr<AVAssetWriteManager> initWithURL(std::shared_ptr<platform::LoopLink> loop,
                                                          std::string videoUrl, long viewType,
                                                          const platform::ScreenMetrics& screen);
  // Stops and destroys; waits for the write queue to close the file.
  ~AVAssetWriteManager();
  AVAssetWriteManager(const AVAssetWriteManager&) = delete;
  AVAssetWriteManager& operator=(const AVAssetWriteManager&) = delete;

  // Main thread. State 1, then the writer's settings are made (state 2).
  void startWrite();
  // Any thread. State 3; the timer stops; the buffers captured before the stop are still written
  // (for at most kStopDrainLimit): those queued for the encoder and those still waiting on the
  // capture queue. Then the file is finished. True when this call ended the recording, so that
  // recordingEnded follows; false when it had ended already (the writer could not be made, a
  // write failed, the 60 s limit) or never started.
  bool stopWrite();
  // The queue the buffers come from. Once stopped, the file is finished after that queue has
  // offered what waited on it; without one, at once.
  void setCaptureQueue(std::weak_ptr<platform::DispatchQueue> queue);
  // Whether a buffer stamped so is taken now: while writing, and after the stop when it was
  // captured before it and the capture queue has not yet passed the stop.
  bool takesSampleAt(int64_t timestampNs) const;
  // Capture queue. Never blocks on encoding.
  void appendSampleBuffer(const platform::MediaSample& sample, platform::MediaType type);
  // Main thread or write queue. Drops the URL and the timer, sets recordTime to 0, and ends
  // the recording as stopWrite does if it is still going.
  void destroyWrite();
  // The timer's action, on the main thread.
  void updateProgress();
  // False without a URL; removes a file at it (the removal's result); else true.
  bool checkPathUrl(const std::string& url);

  bool canWrite() const { return canWrite_; }
  HJRecordState writeState() const;
  std::shared_ptr<AVAssetWriteManagerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<AVAssetWriteManagerDelegate> delegate);
  std::string videoUrl() const;
  long viewType() const { return viewType_; }
  double recordTime() const;
  OutputSize outputSize() const { return outputSize_; }
  const nlohmann::json& videoCompressionSettings() const { return videoCompressionSettings_; }
  const nlohmann::json& audioCompressionSettings() const { return audioCompressionSettings_; }
  std::optional<MediaFormatDescription> outputVideoFormatDescription() const;
  void setOutputVideoFormatDescription(std::optional<MediaFormatDescription> d);
  std::optional<MediaFormatDescription> outputAudioFormatDescription() const;
  void setOutputAudioFormatDescription(std::optional<MediaFormatDescription> d);
  platform::SerialQueue& writeQueue() { return *writeQueue_; }

  // Tests: every later write fails as a full disk would; and a wait for the queue to be idle.
  void failWritesForTesting(bool fail);
  void setStopDrainLimitForTesting(std::chrono::milliseconds limit);
  void waitForWriteQueueForTesting();

 private:
  AVAssetWriteManager(std::shared_ptr<platform::LoopLink> loop, std::string videoUrl, long viewType,
                      const platform::ScreenMetrics& screen);
  void setUpWriter();
  void append(platform::MediaSample sample, platform::MediaType type);
  void finishOnQueue();
  void requestTimer();
  void startTimerOnLoop();
  void onTick();
  bool stopLocked();
  bool takesLocked(int64_t timestampNs) const;
  void closeIntakeLocked();
  void report(HJRecordOutcome outcome);

  const std::shared_ptr<platform::LoopLink> loop_;
  const long viewType_;
  const OutputSize outputSize_;
  nlohmann::json videoCompressionSettings_, audioCompressionSettings_;

  mutable std::mutex mutex_;  // guards what follows
  HJRecordState writeState_ = HJRecordStateIdle;
  std::string videoUrl_;
  std::optional<platform::Mp4WriterSettings> settings_;
  std::optional<MediaFormatDescription> videoFormat_, audioFormat_;
  std::weak_ptr<AVAssetWriteManagerDelegate> delegate_;
  double recordTime_ = 0;
  platform::TimerId timer_ = 0;
  bool timerRequested_ = false, finishPosted_ = false, destroyed_ = false;
  bool failWrites_ = false, writeFailed_ = false;
  std::chrono::steady_clock::duration drainLimit_ = kStopDrainLimit;
  std::chrono::steady_clock::time_point drainUntil_;  // set by the stop
  bool drainCutLogged_ = false;
  std::weak_ptr<platform::DispatchQueue> captureQueue_;
  int64_t stopAtNs_ = 0;     // the stop, on the media clock
  bool intakeOpen_ = false;  // stopped, the capture queue not yet past the stop
  int queuedVideo_ = 0;
  bool dropLogged_ = false;

  // Write queue only.
  static constexpr int64_t kEarlyAudioNs = 1'000'000'000;  // sound kept before the first picture
  void keepEarlyAudio(platform::MediaSample sample);
  std::deque<platform::MediaSample> earlyAudio_;
  std::unique_ptr<platform::Mp4Writer> writer_;
  bool writerTried_ = false;
  std::string fileUrl_;  // the file being written, kept for the report after destroyWrite
  std::atomic<bool> canWrite_{false};

  // Its tasks use the recorder bare: the destructor waits for every one of them.
  std::unique_ptr<platform::SerialQueue> writeQueue_;
};

}  // namespace mvs
