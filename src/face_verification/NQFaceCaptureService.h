// The camera and the microphone of a verify screen: one capture session with the front camera
// (and the microphone when asked), every frame handed to the delegate for face detection with at
// most one frame in detection across the process, the session recorded into an MP4 on request,
// and, while recording with sound, each microphone block converted to 8000 Hz PCM for the voice
// test.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "face_verification/NQFaceVideoRecorder.h"
#include "platform/capture/capture_preview.h"
#include "platform/capture/capture_session.h"
#include "platform/dispatch_queue.h"
#include "platform/image/image.h"
#include "platform/media/audio_source.h"
#include "platform/notification_center.h"

namespace mvs {

class NQFaceCaptureService;

enum NQFaceRecordingStatus : long {
  NQFaceRecordingStatusIdle = 0,
  NQFaceRecordingStatusStartingRecording = 1,
  NQFaceRecordingStatusRecording = 2,
  NQFaceRecordingStatusStoppingRecording = 3,
};

// Every method is optional: the defaults do nothing.
class NQFaceCaptureServiceDelegate {
 public:
  virtual ~NQFaceCaptureServiceDelegate() = default;
  // Frame queue.
  virtual void captureServiceDidOutputSampleBuffer(NQFaceCaptureService&, const platform::CameraFramePtr&) {}
  // Audio queue, inside the service's lock: 8000 Hz S16 PCM. Sent only when answered.
  virtual bool answersDidGetAudioData() const { return false; }
  virtual void captureServiceDidGetAudioData(NQFaceCaptureService&, const Bytes&) {}
  // Delegate callback queue.
  virtual void captureServiceRecordingDidStart(NQFaceCaptureService&) {}
  virtual void captureServiceRecordingWillStop(NQFaceCaptureService&) {}
  virtual void captureServiceRecordingDidStop(NQFaceCaptureService&) {}
  virtual void captureServiceRecordingDidFailWithError(NQFaceCaptureService&, const NQFaceMediaError&) {}
  virtual void captureServiceDidStopRunningWithError(NQFaceCaptureService&, const NQFaceMediaError&) {}
  virtual void captureServiceDidRunOutOfPreviewBuffers(NQFaceCaptureService&) {}
};

class NQcaptureServiceFaceDetectDelegate {
 public:
  virtual ~NQcaptureServiceFaceDetectDelegate() = default;
  // The view that shows the session; null when there is none.
  virtual platform::CapturePreviewView* getSessionLayer() { return nullptr; }
};

// Device orientations of the recording transform.
enum NQFaceVideoOrientation : long {
  NQFaceOrientationPortrait = 1,
  NQFaceOrientationPortraitUpsideDown = 2,
  NQFaceOrientationLandscapeRight = 3,
  NQFaceOrientationLandscapeLeft = 4,
};

class NQFaceCaptureService : public NQFaceVideoRecorderDelegate,
                             public std::enable_shared_from_this<NQFaceCaptureService> {
 public:
  using MicrophoneFactory = std::function<std::unique_ptr<platform::AudioSource>(const platform::CaptureDevice&)>;

  // `notifications` carries the application's will-enter-foreground notification; `loop` is
  // where the preview repaints.
  static std::shared_ptr<NQFaceCaptureService> create(platform::NotificationCenter* notifications = nullptr,
                                                      platform::MainLoop* loop = nullptr);
  ~NQFaceCaptureService() override;

  // A delegate without a queue throws std::invalid_argument.
  void setDelegate(std::weak_ptr<NQFaceCaptureServiceDelegate> delegate,
                   std::shared_ptr<platform::DispatchQueue> callbackQueue);
  void setFaceDetectDelegate(std::weak_ptr<NQcaptureServiceFaceDetectDelegate> delegate,
                             std::shared_ptr<platform::DispatchQueue> callbackQueue);
  std::shared_ptr<NQFaceCaptureServiceDelegate> delegate() const;
  // Before startRunning. The microphone comes from the factory (ALSA when none is set).
  void setShouldRecordAudio(bool on) { shouldRecordAudio_ = on; }
  void setMicrophoneFactory(MicrophoneFactory factory) { makeMicrophone_ = std::move(factory); }

  void startRunning();
  void stopRunning();
  void startRecording();
  // What was captured before the stop and still waits on the frame and sound queues is recorded
  // too; then the recorder finishes the file.
  void stopRecording();
  bool isRecording() const;
  NQFaceRecordingStatus recordingStatus() const;
  const std::string& recordingURL() const { return recordingURL_; }
  std::string assetURL() const;

  // The frame and audio entries of the outputs; tests step them by hand.
  void captureVideoFrame(const platform::CameraFramePtr& frame);
  void captureAudioBuffer(const platform::AudioBufferPtr& audio);
  // The session's notifications and the application's return to the foreground.
  void captureSessionNotification(platform::SessionNotification notification, int errorCode);
  void applicationWillEnterForeground();

  NQFaceAffineTransform transformFromVideoBufferOrientationToOrientation(long orientation, bool autoMirroring) const;
  static platform::Image imageWithImageCutToFrame(const platform::Image& image, const platform::Rect& pointRect);
  // Null for an empty image; an orientation outside 0–7 throws std::logic_error.
  static std::optional<platform::Image> imageByRotatingImage(const platform::Image& image, int orientation);
  static std::string stringForRecordingStatus(long status);
  // 8000 Hz PCM of one microphone block; null for a block that cannot be converted.
  static std::optional<Bytes> getAudioData(const platform::AudioBuffer& audio);
  // The bytes getAudioData allocates for a block: its capacity.
  static size_t audioOutputSize(const platform::AudioBuffer& audio);
  // 1/15 s on a one-core device, else 1/30 s.
  static double frameDurationForProcessorCount(unsigned processors) { return processors == 1 ? 1.0 / 15 : 1.0 / 30; }

  float videoFrameRate = 30.0f;
  long recordingOrientation = NQFaceOrientationPortrait;
  platform::DevicePosition preferedDevicePosition = platform::DevicePosition::Front;
  // Plain properties nothing depends on.
  std::string sessionPresent;
  bool renderingEnabled = false;
  long preferedBitRate = 0, previewFrameRate = 0;
  unsigned timeFaceLeave = 0;

  bool running() const { return running_; }
  bool startOnEnteringForeground() const { return startOnForeground_; }
  std::shared_ptr<platform::CaptureSession> captureSession() const;
  std::optional<NQFaceFormatDescription> outputVideoFormatDescription() const;
  // The microphone's, once a block has come.
  std::optional<NQFaceFormatDescription> outputAudioFormatDescription() const;
  std::pair<int, int> videoDimensions() const;
  const nlohmann::json& videoCompressionSettings() const { return videoCompressionSettings_; }
  // The camera input's frame duration, in seconds, as set when the session was configured.
  double activeFrameDuration() const { return frameDuration_; }
  std::shared_ptr<platform::DispatchQueue> videoDataQueue() const { return videoQueue_; }
  std::shared_ptr<platform::DispatchQueue> audioQueue() const { return audioQueue_; }
  std::shared_ptr<platform::DispatchQueue> frameQueue() const { return frameQueue_; }
  std::shared_ptr<platform::DispatchQueue> sessionQueue() const { return sessionQueue_; }
  std::shared_ptr<platform::DispatchQueue> recorderCallbackQueue() const { return recorderCallbackQueue_; }
  std::shared_ptr<NQFaceVideoRecorder> recorder() const;

  // NQFaceVideoRecorderDelegate.
  void recorderDidFinishPreparing(NQFaceVideoRecorder& recorder) override;
  void recorderDidFailWithError(NQFaceVideoRecorder& recorder, const NQFaceMediaError& error) override;
  void recorderDidFinishRecording(NQFaceVideoRecorder& recorder) override;

 private:
  struct OutputAdapter;
  NQFaceCaptureService(platform::NotificationCenter* notifications, platform::MainLoop* loop);
  void onSessionQueue(std::function<void()> task);  // waits
  void setUpSession();
  void teardownSession();
  void stopVideoPipeline();
  void handleNonRecoverableError(const NQFaceMediaError& error);
  void handOffForDetection(const platform::CameraFramePtr& frame);
  void recordVideoFrame(const platform::CameraFramePtr& frame);
  // Whether a sample stamped so goes into the recording (under mutex_): while recording, and
  // while stopping when it was captured before the stop.
  bool recordsSampleAt(int64_t timestampNs) const;
  void transitionTo(NQFaceRecordingStatus status, std::optional<NQFaceMediaError> error);  // under mutex_
  void notifyDelegate(std::function<void(NQFaceCaptureServiceDelegate&)> call);         // under mutex_

  platform::NotificationCenter* notifications_;
  // Taken at creation: the session is set up again on the session queue, which may outlive
  // the loop.
  const std::shared_ptr<platform::LoopLink> loop_;
  const std::string recordingURL_;
  std::shared_ptr<platform::DispatchQueue> sessionQueue_, videoQueue_, frameQueue_, audioQueue_, recorderCallbackQueue_;

  mutable std::recursive_mutex mutex_;  // delegates, recording state, pacing, recorder
  std::weak_ptr<NQFaceCaptureServiceDelegate> delegate_;
  std::shared_ptr<platform::DispatchQueue> delegateQueue_;
  std::weak_ptr<NQcaptureServiceFaceDetectDelegate> faceDetectDelegate_;
  std::shared_ptr<platform::DispatchQueue> faceDetectQueue_;
  NQFaceRecordingStatus recordingStatus_ = NQFaceRecordingStatusIdle;
  int64_t stopAtNs_ = 0;  // the stop, on the media clock
  int64_t nextPresentationNs_ = 0;
  std::atomic<int64_t> videoClockOffsetNs_{0};  // frame stamps to the media clock
  bool nextIsZero_ = true;
  std::shared_ptr<NQFaceVideoRecorder> recorder_;
  std::string assetURL_;
  std::optional<NQFaceFormatDescription> videoFormat_, audioFormat_;
  int videoWidth_ = 0, videoHeight_ = 0;

  // Session queue.
  std::shared_ptr<platform::CaptureSession> session_;
  std::shared_ptr<platform::VideoDataOutput> videoOutput_;
  std::shared_ptr<OutputAdapter> adapter_;
  std::unique_ptr<platform::AudioSource> microphone_;
  MicrophoneFactory makeMicrophone_;
  uint64_t sessionObserver_ = 0;
  // The service may outlive the centre (a host's own, let go before the screens it shows).
  platform::NotificationCenter::Observation foregroundObservation_;
  long videoBufferOrientation_ = 0;
  nlohmann::json videoCompressionSettings_, audioCompressionSettings_;
  double frameDuration_ = 1.0 / 30;
  std::atomic<bool> running_{false}, startOnForeground_{false};
  bool shouldRecordAudio_ = false;
};

}  // namespace mvs
