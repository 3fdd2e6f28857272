// One MP4 file from camera frames and microphone buffers that arrive in real time. The owner
// declares the tracks, prepares, appends and finishes; the recorder reports preparing done,
// finished and failed on the delegate's queue. Writing happens on the recorder's own serial
// queue, which holds a bounded number of buffers: when it is full the buffer is dropped, so the
// capture queues never wait for the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/dispatch_queue.h"
#include "platform/media/media_sample.h"
#include "platform/media/mp4_writer.h"

namespace mvs {

// A failure with the platform's error shape.
struct NQFaceMediaError {
  std::string domain;
  long code = 0;
  std::string localizedDescription;
  std::string localizedFailureReason;
};

// What the first buffer of a stream told about it.
struct NQFaceFormatDescription {
  platform::MediaType type = platform::MediaType::Video;
  int width = 0, height = 0;             // video
  int sampleRate = 0, channels = 0;      // audio, S16 interleaved
  static std::optional<NQFaceFormatDescription> of(const platform::MediaSample& sample);
};

struct NQFaceAffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const NQFaceAffineTransform&) const = default;
};

enum NQFaceRecorderStatus : long {
  NQFaceRecorderStatusIdle = 0,
  NQFaceRecorderStatusPreparingToRecord = 1,
  NQFaceRecorderStatusRecording = 2,
  NQFaceRecorderStatusFinishingRecordingPart1 = 3,  // waiting for the writing queue
  NQFaceRecorderStatusFinishingRecordingPart2 = 4,  // the writer completes the file
  NQFaceRecorderStatusFinished = 5,
  NQFaceRecorderStatusFailed = 6,
};

class NQFaceVideoRecorder;

class NQFaceVideoRecorderDelegate {
 public:
  virtual ~NQFaceVideoRecorderDelegate() = default;
  virtual void recorderDidFinishPreparing(NQFaceVideoRecorder& recorder) = 0;
  virtual void recorderDidFailWithError(NQFaceVideoRecorder& recorder, const NQFaceMediaError& error) = 0;
  virtual void recorderDidFinishRecording(NQFaceVideoRecorder& recorder) = 0;
};

class NQFaceVideoRecorder : public std::enable_shared_from_this<NQFaceVideoRecorder> {
 public:
  // Buffers waiting on the writing queue at most; more are not accepted.
  static constexpr int kMaxQueuedBuffers = 48;
  // How long finishing waits for a slow writer to write the buffers queued before it; those
  // still queued then are left out, so the file is finished all the same.
  static constexpr std::chrono::seconds kFinishDrainLimit{10};

  // Null for an empty URL. The file must lie in a folder only this user can enter.
  static std::shared_ptr<NQFaceVideoRecorder> initWithURL(std::string url);
  ~NQFaceVideoRecorder();
  NQFaceVideoRecorder(const NQFaceVideoRecorder&) = delete;
  NQFaceVideoRecorder& operator=(const NQFaceVideoRecorder&) = delete;

  // Settings are the writer dictionaries (see videoSettingsFor / the audio keys); null takes
  // the defaults.
  void addVideoTrackWithSourceFormatDescription(std::optional<NQFaceFormatDescription> format,
                                                NQFaceAffineTransform transform, nlohmann::json settings);
  void addAudioTrackWithSourceFormatDescription(std::optional<NQFaceFormatDescription> format,
                                                nlohmann::json settings);
  // A delegate without a queue throws std::invalid_argument.
  void setDelegate(std::weak_ptr<NQFaceVideoRecorderDelegate> delegate,
                   std::shared_ptr<platform::DispatchQueue> callbackQueue);
  std::shared_ptr<NQFaceVideoRecorderDelegate> delegate() const;

  void prepareToRecord();
  // A null sample throws std::invalid_argument, as a programming error on the caller's side.
  void appendVideoSampleBuffer(const platform::CameraFramePtr& frame);
  void appendAudioSampleBuffer(const platform::AudioBufferPtr& audio);
  void appendVideoPixelBuffer(const platform::CameraFramePtr& frame, int64_t presentationTimeNs);
  // Writes the buffers already accepted (within kFinishDrainLimit), then completes the file.
  void finishRecording();
  // Gives up a recording that nobody will finish: it fails (reported as any failure) and its
  // file is removed. Nothing once finished or failed.
  void abandonRecording();

  static NQFaceMediaError cannotSetupInputError();
  // The settings used for a video track declared without any.
  static nlohmann::json defaultVideoSettings(int width, int height);

  NQFaceRecorderStatus status() const;
  const std::string& url() const { return url_; }
  // Buffers left out: not accepted because the queue was full, or not written because the file
  // was being finished.
  uint64_t droppedBuffers() const { return dropped_; }
  int queuedBuffers() const { return queued_; }

  // Tests: the writing queue (to stall it), and the next append failing as a full disk would.
  std::shared_ptr<platform::DispatchQueue> writingQueueForTesting() const { return writing_; }
  void failNextAppendForTesting() { failNextAppend_ = true; }
  void setFinishDrainLimitForTesting(std::chrono::milliseconds limit);
  // Tests: told of each sample handed over while recording, with its time stamp (and a block of
  // sound's length) and whether finishing had begun, and again when the recorder drops it or
  // passes it to the writer; on the appending threads and the writing queue.
  struct SampleNote {
    enum Fate { kHanded, kDropped, kWritten };
    bool video = false;
    int64_t ptsNs = 0;
    int64_t durationNs = 0;
    Fate fate = kHanded;
    bool finishing = false;
  };
  void setSampleObserverForTesting(std::function<void(const SampleNote&)> observer);

 private:
  explicit NQFaceVideoRecorder(std::string url);
  void appendSample(platform::MediaSample sample, int64_t ptsNs, bool isVideo);
  void prepareOnQueue();
  std::optional<NQFaceMediaError> setUpWriter();
  void transitionToStatus(NQFaceRecorderStatus status, std::optional<NQFaceMediaError> error);  // under mutex_

  const std::string url_;
  std::shared_ptr<platform::DispatchQueue> writing_;

  mutable std::mutex mutex_;  // the status, the delegate and the declared tracks
  NQFaceRecorderStatus status_ = NQFaceRecorderStatusIdle;
  std::weak_ptr<NQFaceVideoRecorderDelegate> delegate_;
  std::shared_ptr<platform::DispatchQueue> callbackQueue_;
  std::optional<NQFaceFormatDescription> videoFormat_, audioFormat_;
  NQFaceAffineTransform videoTransform_;
  nlohmann::json videoSettings_, audioSettings_;
  std::chrono::steady_clock::duration drainLimit_ = kFinishDrainLimit;
  std::chrono::steady_clock::time_point drainUntil_;  // set when finishing starts
  std::atomic<int> queued_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> failNextAppend_{false};
  std::shared_ptr<const std::function<void(const SampleNote&)>> observer_;  // under mutex_

  // Writing queue only.
  std::unique_ptr<platform::Mp4Writer> writer_;
  bool sessionStarted_ = false;
};

}  // namespace mvs
