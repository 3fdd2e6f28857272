// The camera of the library's own identity screens: one shared manager that runs the back
// camera either for the QR scanner (a QR reader limited to the scan window) or for the
// built-in ID-card camera (every frame judged by the screen, and stills for the shutter). It
// reports to one weakly held delegate at a time and tells nobody of a failure: failures are
// logged and the screen stays up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/capture_device.h"
#include "platform/capture/capture_preview.h"
#include "platform/capture/capture_session.h"
#include "platform/dispatch_queue.h"
#include "platform/image/image.h"
#include "platform/main_loop.h"
#include "platform/ui/view.h"

namespace mvs {

// Every operation is optional; the defaults do nothing and judge every frame 0.
class MERQCaptureManagerDelegate {
 public:
  virtual ~MERQCaptureManagerDelegate() = default;
  // A still taken after shutter(), on the still's completion thread.
  virtual void didPhotoWithPhonto(const platform::Image& /*image*/) {}
  // One frame with the verdict checkIDImageWithPhotoImage gave it, on the capture queue; the
  // frame is valid during the call only.
  virtual void didFramePhoto(const platform::Image& /*image*/, const platform::CameraFrame* /*imageBuffer*/,
                             long /*result*/) {}
  // Asked first for every frame, on the capture queue.
  virtual long checkIDImageWithPhotoImage(const platform::Image& /*image*/) { return 0; }
  // The text of the QR code read, on the main loop.
  virtual void scanQRcodeResultWithMessage(const std::string& /*message*/) {}
};

class MERQCaptureManager : public platform::VideoDataOutputDelegate,
                           public platform::MetadataOutputObjectsDelegate,
                           public std::enable_shared_from_this<MERQCaptureManager> {
 public:
  static constexpr const char* kQueueLabel = "MERQCAptureQueue";
  static constexpr int kQueueWorkers = 3;
  static constexpr const char* kNoCamera = "没有可用摄像头";
  static constexpr const char* kInputFailed = "获取摄像头过程中有异常";
  static constexpr const char* kShutterFailed = "拍照失败";

  // The process's manager, made on first use.
  static MERQCaptureManager& shareInstance();
  // `device` is the platform's default camera; reports go through `loop` (the core's main
  // loop of the moment when null), reached through its link. Screens use the shared manager;
  // tests make their own.
  explicit MERQCaptureManager(platform::MainLoop* loop = nullptr);
  ~MERQCaptureManager() override;

  // QR mode in `view`, started: the scan rectangle (screen points) becomes the reader's region.
  void configurQRcodeCameraInView(ui::View& view, const ui::Rect& scanSize);
  // ID-frame mode in `view`, not started (the screen starts captureSsession()).
  void configurCameraInView(ui::View& view);
  // Stops the session and takes the preview off its view.
  void cameraStopRunning();
  // One still in ID-frame mode, reported through didPhotoWithPhonto. Frame reports pause until
  // the still is done, so a screen never gets a frame's picture and the still's both.
  void shutter();

  // Takes the platform's default camera again, as at creation (tests only: the shared
  // manager outlives the camera systems they install).
  void resetDeviceForTesting();

  void setCaptureDelegate(std::weak_ptr<MERQCaptureManagerDelegate> delegate);
  std::shared_ptr<MERQCaptureManagerDelegate> captureDelegate() const;

  // The normalised region of interest for a view of `viewSize` and a scan rectangle: the
  // rectangle centred across the view, axes swapped for the sensor's landscape picture, kept
  // inside the frame; the whole frame when nothing sensible is left.
  static ui::Rect regionOfInterest(const ui::Size& viewSize, const ui::Rect& scanSize, bool* whole = nullptr);

  bool isQRCode() const { return isQRCode_; }
  // Any thread.
  std::shared_ptr<platform::CaptureSession> captureSsession() const;
  std::shared_ptr<platform::VideoDataOutput> videoOutput() const;
  std::shared_ptr<platform::StillImageOutput> photoOutput() const;
  std::shared_ptr<platform::MetadataOutput> qrCodeOutput() const;
  std::shared_ptr<platform::DeviceInput> deviceInput() const;
  std::shared_ptr<platform::CapturePreviewView> previewLayer() const;
  platform::CaptureDevicePtr device() const;
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

  // Platform callbacks, on the queue.
  void captureOutput(platform::VideoDataOutput& output, const platform::CameraFramePtr& frame) override;
  void captureOutput(platform::MetadataOutput& output, const std::vector<platform::MetadataObject>& objects) override;

 private:
  // Taken on the main thread at each configuration: the capture threads reach the loop only
  // through it, so a report or a release after the loop has gone is dropped, not posted.
  void linkToLoop();
  std::shared_ptr<platform::LoopLink> loopLink() const;
  // The delegate's last reference may be a screen: it goes on the main loop, never here (unless
  // the loop has gone).
  void releaseOnMain(std::shared_ptr<MERQCaptureManagerDelegate> delegate) const;
  void installPreview(ui::View& view, const ui::Rect& frame);
  // A configuration that fails leaves nothing of the one before that a screen could start.
  void dropConfiguration();
  // An input on `device`; null, logged and with the old configuration dropped, when it fails.
  std::shared_ptr<platform::DeviceInput> openDevice();

  const std::shared_ptr<platform::LoopLink> givenLoop_;
  std::atomic<bool> isQRCode_{false};
  std::atomic<bool> framesPaused_{false};
  const std::shared_ptr<platform::DispatchQueue> queue_;

  mutable std::mutex mutex_;
  std::weak_ptr<MERQCaptureManagerDelegate> captureDelegate_;
  std::shared_ptr<platform::CaptureSession> captureSsession_;
  std::shared_ptr<platform::VideoDataOutput> videoOutput_;
  std::shared_ptr<platform::DeviceInput> deviceInput_;
  std::shared_ptr<platform::StillImageOutput> photoOutput_;
  std::shared_ptr<platform::MetadataOutput> qrCodeOutput_;
  std::shared_ptr<platform::CapturePreviewView> previewLayer_;
  platform::CaptureDevicePtr device_;
  std::shared_ptr<platform::LoopLink> loopLink_;
  // The QR output of the current configuration and whether it has reported: one text each.
  const platform::MetadataOutput* reportingOutput_ = nullptr;
  bool qrReported_ = false;
};

}  // namespace mvs
