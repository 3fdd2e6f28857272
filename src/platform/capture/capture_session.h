// A capture session: camera inputs, outputs and a preset, and a capture thread that reads the
// input's source while the session runs and hands every frame to the outputs (video data,
// metadata and stills). The video data
// output delivers frames to a weakly held delegate on a named serial queue; frames that come
// while the delegate is still busy are dropped through a depth-one mailbox (the newest waits).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture/capture_device.h"
#include "platform/capture/metadata_output.h"
#include "platform/capture/still_image_output.h"
#include "platform/dispatch_queue.h"

namespace mvs::platform {

// 'bi-planar 4:2:0 Y'CbCr, video range', the "420v" FourCC.
inline constexpr uint32_t kPixelFormat420v = 0x34323076;

class VideoDataOutput;

class VideoDataOutputDelegate {
 public:
  virtual ~VideoDataOutputDelegate() = default;
  // On the output's delegate queue, one frame at a time.
  virtual void captureOutput(VideoDataOutput& output, const CameraFramePtr& frame) = 0;
};

class VideoDataOutput : public std::enable_shared_from_this<VideoDataOutput> {
 public:
  VideoDataOutput();
  ~VideoDataOutput();

  // Null delegate: frames are dropped from now on, including one waiting in the mailbox.
  void setSampleBufferDelegate(std::weak_ptr<VideoDataOutputDelegate> delegate,
                               std::shared_ptr<DispatchQueue> queue);
  std::shared_ptr<VideoDataOutputDelegate> sampleBufferDelegate() const;
  std::shared_ptr<DispatchQueue> sampleBufferCallbackQueue() const;

  // True (the default): a frame that comes while the delegate is busy replaces the waiting one.
  // False: up to kBacklog frames wait in order; beyond that the oldest is dropped.
  void setAlwaysDiscardsLateVideoFrames(bool discard);
  bool alwaysDiscardsLateVideoFrames() const;
  static constexpr size_t kBacklog = 4;

  // The FourCC the delegate receives (kPixelFormat420v, or 'BGRA' 0x42475241).
  void setPixelFormatType(uint32_t fourCC);
  uint32_t pixelFormatType() const;

  // Frames handed over and frames dropped since the output was made.
  uint64_t deliveredFrames() const { return delivered_; }
  uint64_t droppedFrames() const { return dropped_; }

  // The session's capture thread hands a frame over.
  void enqueue(const CameraFramePtr& frame);

 private:
  void drain();  // on the delegate queue

  mutable std::mutex mutex_;
  std::weak_ptr<VideoDataOutputDelegate> delegate_;
  std::shared_ptr<DispatchQueue> queue_;
  bool discard_ = true;
  uint32_t fourCC_ = 0x42475241;
  std::deque<CameraFramePtr> waiting_;
  size_t turnsQueued_ = 0;   // drain() calls waiting on the queue
  bool delivering_ = false;  // a frame is with the delegate
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> dropped_{0};
};

// What a session tells its observers. Runtime errors carry the platform's code (-11837: the
// camera is not available in the background; -11819: media services were reset).
enum class SessionNotification { WasInterrupted, InterruptionEnded, DidStartRunning, DidStopRunning, RuntimeError };

class CaptureSession {
 public:
  CaptureSession();
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // One camera input at a time; never the same input twice.
  bool canAddInput(const std::shared_ptr<DeviceInput>& input) const;
  void addInput(std::shared_ptr<DeviceInput> input);
  void removeInput(const std::shared_ptr<DeviceInput>& input);
  std::vector<std::shared_ptr<DeviceInput>> inputs() const;

  bool canAddOutput(const std::shared_ptr<VideoDataOutput>& output) const;
  void addOutput(std::shared_ptr<VideoDataOutput> output);
  std::vector<std::shared_ptr<VideoDataOutput>> outputs() const;
  bool canAddOutput(const std::shared_ptr<MetadataOutput>& output) const;
  void addOutput(std::shared_ptr<MetadataOutput> output);
  bool canAddOutput(const std::shared_ptr<StillImageOutput>& output) const;
  void addOutput(std::shared_ptr<StillImageOutput> output);

  // 1280 × 720 needs a camera input that gives it; High always goes.
  bool canSetSessionPreset(SessionPreset preset) const;
  void setSessionPreset(SessionPreset preset);
  SessionPreset sessionPreset() const;

  // Starts the capture thread (nothing when running), opening the camera first: a session
  // holds its camera only while it runs, so sessions take turns on one device. Frames of recorded sources are paced by
  // their time stamps from the start (and the input's frame duration), and stamped on the media
  // clock with the time each is due; a session running late delivers the frames it owes late,
  // never skips one. Live ones come as the camera gives them. With 1280 × 720 every frame is
  // scaled to that size.
  void startRunning();
  // Stops and joins the capture thread, lets the camera go and fails waiting stills; safe from any thread but the capture thread itself,
  // including an output's delegate queue.
  void stopRunning();
  bool isRunning() const;

  // Called on the capture thread with every frame after the outputs got it (previews).
  using FrameTap = std::function<void(const CameraFramePtr&)>;
  using NotificationObserver = std::function<void(SessionNotification, int errorCode)>;
  uint64_t addNotificationObserver(NotificationObserver observer);
  void removeNotificationObserver(uint64_t id);
  // Tells every observer, on the caller's thread; the system (or a test) raises interruptions
  // and runtime errors this way.
  void postNotification(SessionNotification notification, int errorCode = 0);
  uint64_t addFrameTap(FrameTap tap);
  void removeFrameTap(uint64_t id);

 private:
  void run();
  void updateConnections();  // under mutex_

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<DeviceInput>> inputs_;
  std::vector<std::shared_ptr<VideoDataOutput>> outputs_;
  std::vector<std::shared_ptr<MetadataOutput>> metadataOutputs_;
  std::vector<std::shared_ptr<StillImageOutput>> stillOutputs_;
  std::vector<std::pair<uint64_t, FrameTap>> taps_;
  std::vector<std::pair<uint64_t, NotificationObserver>> observers_;
  uint64_t nextTap_ = 1;
  SessionPreset preset_ = SessionPreset::High;
  bool running_ = false;
  bool stop_ = false;
  std::mutex runMutex_;  // serialises start and stop
  std::thread thread_;
};

}  // namespace mvs::platform
