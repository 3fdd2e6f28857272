// The liveness screen's capture: the front camera and the microphone, a preview that fills the
// screen, and one serial queue on which every video frame and audio buffer arrives. Each buffer
// goes to the delegate and, while recording, to the current recorder.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "liveness/AVAssetWriteManager.h"
#include "platform/capture/capture_preview.h"
#include "platform/capture/capture_session.h"
#include "platform/dispatch_queue.h"
#include "platform/main_loop.h"
#include "platform/media/audio_source.h"
#include "platform/uuid_source.h"

namespace mvs {

class MV_LivingCheckCameraMangerProtocol {
 public:
  virtual ~MV_LivingCheckCameraMangerProtocol() = default;
  // On the capture queue, for video and audio alike.
  virtual void facecaptureOutput(const std::optional<platform::MediaSample>& sampleBuffer) = 0;
};

// What the capture runs on. Unset: the default microphone is ALSA's device of the audio
// device's id, S16 mono.
struct LivingCheckCaptureEnvironment {
  // The main loop's link: the capture may outlive the loop.
  std::shared_ptr<platform::LoopLink> loop;
  platform::UuidSource* uuids = nullptr;
  platform::CaptureSystem* system = nullptr;  // null: the process's
  platform::ScreenMetrics screen;
  std::function<std::unique_ptr<platform::AudioSource>(const platform::CaptureDevice&)> makeMicrophone;
};

class MV_LivingCheckCameraManger : public platform::VideoDataOutputDelegate,
                                   public AVAssetWriteManagerDelegate,
                                   public std::enable_shared_from_this<MV_LivingCheckCameraManger> {
 public:
  static std::shared_ptr<MV_LivingCheckCameraManger> create(LivingCheckCaptureEnvironment env);
  ~MV_LivingCheckCameraManger() override;

  // Camera, microphone, outputs and the preview as the lowest subview of `view`. Neither starts
  // the session nor attaches the video output's delegate.
  void setManager(ui::View& view);
  // Starts the session and the microphone.
  void startRunning();
  // A new recorder for a new file; the old one is released.
  void setUpWriter();
  // Outputs detached, capture stopped, recorder destroyed, preview removed. No buffer reaches
  // the delegate or the recorder once it returns.
  void stopRunning();

  // <caches>/videoFolder, made when missing; empty without a caches folder.
  std::string videoFolder();
  std::string createVideoFilePath();

  void captureOutput(platform::VideoDataOutput& output, const platform::CameraFramePtr& frame) override;
  void captureAudio(const platform::AudioBufferPtr& audio);

  void finishWriting() override {}
  void updateWritingProgress(double) override {}
  void recordingEnded(HJRecordOutcome outcome, const std::string& url) override {
    if (onRecordingEnded) onRecordingEnded(outcome, url);
  }
  // Main loop: how each recorder's recording ended, once per started recording.
  std::function<void(HJRecordOutcome, const std::string&)> onRecordingEnded;

  void setDelegate(std::weak_ptr<MV_LivingCheckCameraMangerProtocol> delegate);
  std::shared_ptr<MV_LivingCheckCameraMangerProtocol> delegate() const;
  std::shared_ptr<AVAssetWriteManager> writeManager() const;
  std::optional<std::string> videoUrl() const;

  const std::shared_ptr<platform::CaptureSession>& session() const { return session_; }
  const std::shared_ptr<platform::VideoDataOutput>& videoOutPut() const { return videoOutPut_; }
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
  const std::shared_ptr<platform::CapturePreviewView>& previewLayer() const { return previewLayer_; }
  // The camera chosen by setManager; null when there was none.
  platform::CaptureDevicePtr camera() const { return camera_; }
  bool hasMicrophone() const { return microphone_ != nullptr; }

 private:
  explicit MV_LivingCheckCameraManger(LivingCheckCaptureEnvironment env);
  void deliver(const platform::MediaSample& sample);

  LivingCheckCaptureEnvironment env_;
  std::shared_ptr<platform::CaptureSession> session_;
  std::shared_ptr<platform::VideoDataOutput> videoOutPut_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<platform::CapturePreviewView> previewLayer_;
  platform::CaptureDevicePtr camera_;
  std::unique_ptr<platform::AudioSource> microphone_;
  std::atomic<bool> delivering_{false};

  mutable std::mutex mutex_;  // guards what follows: swapped on the loop, read on the queue
  std::weak_ptr<MV_LivingCheckCameraMangerProtocol> delegate_;
  std::shared_ptr<AVAssetWriteManager> writeManager_;
  std::optional<std::string> videoUrl_;
};

}  // namespace mvs
