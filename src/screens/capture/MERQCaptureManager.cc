/*
 * Holds one capture session, set up either for reading QR codes or for judging ID frames and
 * taking stills. A configure method opens the device, builds the outputs and the session, stores
 * them under mutex_ and installs the preview; QR mode also starts the session. Frames are then
 * judged on queue_, while a QR text is posted to the main loop, where the camera is stopped after
 * the report. The mode and pause flags are atomic because the capture threads read them without
 * the lock.
 */
#include "screens/capture/MERQCaptureManager.h"

#include <algorithm>
#include <cmath>

#include "core/CoreEnvironment.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQFaceFeature.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {
constexpr const char* kCaptureManagerLogTag = "MERQCaptureManager";
}

MERQCaptureManager& MERQCaptureManager::shareInstance() {
  // A manager has to be owned by a shared_ptr: the outputs and the posted tasks get
  // weak_from_this(), which is empty for an object made in another way.
  static const std::shared_ptr<MERQCaptureManager> manager = std::make_shared<MERQCaptureManager>();
  return *manager;
}

MERQCaptureManager::MERQCaptureManager(platform::MainLoop* loop)
    : givenLoop_(loop ? loop->link() : nullptr), queue_(platform::DispatchQueue::concurrent(kQueueLabel, kQueueWorkers)) {
  resetDeviceForTesting();
}

void MERQCaptureManager::resetDeviceForTesting() {
  auto devices = platform::captureSystem().videoDevices();
  std::lock_guard lock(mutex_);
  device_ = devices.empty() ? nullptr : devices.front();
}

MERQCaptureManager::~MERQCaptureManager() {
  // A caller may still hold the session from its getter, so letting go of our reference would not
  // be sure to stop it.
  if (auto session = captureSsession()) session->stopRunning();
}

void MERQCaptureManager::linkToLoop() {
  // The loop given, else the one the core runs on now.
  auto link = givenLoop_ ? givenLoop_ : CoreEnvironment::shared().resolvedMainLoop().link();
  std::lock_guard lock(mutex_);
  loopLink_ = std::move(link);
}

std::shared_ptr<platform::LoopLink> MERQCaptureManager::loopLink() const {
  std::lock_guard lock(mutex_);
  return loopLink_;
}

void MERQCaptureManager::releaseOnMain(std::shared_ptr<MERQCaptureManagerDelegate> delegate) const {
  auto link = loopLink();
  // The task does nothing but own the reference, which goes when the loop destroys the task.
  if (delegate && link) link->post([delegate = std::move(delegate)] {});
}

// For a 400 x 800 view and a scan rectangle 200 x 200 at y 200, r.x becomes (400 - 200) / 2 = 100.
// The region is then x from 200/800 = 0.25 to 400/800 = 0.5 and y from 100/400 = 0.25 to 300/400 =
// 0.75, returned as {0.25, 0.25, 0.25, 0.5}. The x of scanSize is not used.
ui::Rect MERQCaptureManager::regionOfInterest(const ui::Size& viewSize, const ui::Rect& scanSize, bool* whole) {
  const double vw = viewSize.width, vh = viewSize.height;
  const ui::Rect r{(vw - scanSize.width) / 2, scanSize.y, scanSize.width, scanSize.height};
  // Along the sensor's width runs the screen's height, and the other way round.
  const double x0 = std::clamp(r.y / vh, 0.0, 1.0), y0 = std::clamp(r.x / vw, 0.0, 1.0);
  const double x1 = std::clamp((r.y + r.height) / vh, 0.0, 1.0), y1 = std::clamp((r.x + r.width) / vw, 0.0, 1.0);
  // A rectangle outside the view clamps to an empty span: at y 900 in a view 800 high, x0 and x1
  // are both 1. That case, like a value that is not finite, falls back to the whole frame.
  const bool usable = std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1) && x1 > x0 &&
                      y1 > y0;
  if (whole) *whole = !usable;
  if (!usable) return {0, 0, 1, 1};
  return {x0, y0, x1 - x0, y1 - y0};
}

void MERQCaptureManager::installPreview(ui::View& view, const ui::Rect& frame) {
  auto preview = std::make_shared<platform::CapturePreviewView>(frame);
  preview->id = "capture.preview";
  // The session and the loop link are read back from the fields, so a configuration must store
  // both before it calls this. Index 0 below puts the preview behind the view's other subviews.
  preview->setSession(captureSsession(), loopLink());
  view.insertSubview(preview, 0);
  std::lock_guard lock(mutex_);
  previewLayer_ = std::move(preview);
}

void MERQCaptureManager::dropConfiguration() {
  // This must come before the lock and the resets: it takes mutex_ itself through the getters, and
  // it needs the session and the preview still in their fields.
  cameraStopRunning();
  std::lock_guard lock(mutex_);
  captureSsession_.reset();
  videoOutput_.reset();
  deviceInput_.reset();
  photoOutput_.reset();
  qrCodeOutput_.reset();
  previewLayer_.reset();
  reportingOutput_ = nullptr;
}

std::shared_ptr<platform::DeviceInput> MERQCaptureManager::openDevice() {
  std::string error;
  auto input = platform::DeviceInput::make(device(), &error);
  if (!input) {
    logError(kCaptureManagerLogTag, kInputFailed);
    dropConfiguration();
  }
  return input;
}

void MERQCaptureManager::configurQRcodeCameraInView(ui::View& view, const ui::Rect& scanSize) {
  auto devices = platform::captureSystem().videoDevices();
  if (devices.empty()) {
    logError(kCaptureManagerLogTag, kNoCamera);
    dropConfiguration();
    return;
  }
  // With no back camera listed, device_ stays as it was. The choice also holds for a later
  // configurCameraInView, which does no search of its own.
  for (const auto& d : devices) {
    if (d->position == platform::DevicePosition::Back) {
      std::lock_guard lock(mutex_);
      device_ = d;
      break;
    }
  }
  auto input = openDevice();
  if (!input) return;
  auto output = std::make_shared<platform::MetadataOutput>(MERQDetector::qrCodeDetector());
  bool whole = false;
  output->setRectOfInterest(regionOfInterest(view.frame().size(), scanSize, &whole));
  if (whole) logWarn(kCaptureManagerLogTag, "scan window outside the view: the whole picture is read");
  linkToLoop();
  auto session = std::make_shared<platform::CaptureSession>();
  session->setSessionPreset(platform::SessionPreset::High);
  {
    // Stored before the delegate is attached and the session started, so the first callback
    // already finds its own output in reportingOutput_ and qrReported_ cleared.
    std::lock_guard lock(mutex_);
    deviceInput_ = input;
    qrCodeOutput_ = output;
    captureSsession_ = session;
    reportingOutput_ = output.get();
    qrReported_ = false;
  }
  isQRCode_ = true;
  output->setMetadataObjectsDelegate(weak_from_this(), queue_);
  if (session->canAddInput(input)) session->addInput(input);
  if (session->canAddOutput(output)) session->addOutput(output);
  // Types can be chosen only once the output is connected to the camera.
  output->setMetadataObjectTypes({platform::MetadataObjectType::QRCode});
  installPreview(view, view.bounds());
  session->startRunning();
}

void MERQCaptureManager::configurCameraInView(ui::View& view) {
  auto input = openDevice();
  if (!input) return;
  linkToLoop();
  auto photo = std::make_shared<platform::StillImageOutput>();
  auto video = std::make_shared<platform::VideoDataOutput>();
  video->setAlwaysDiscardsLateVideoFrames(true);
  video->setPixelFormatType(platform::kPixelFormat420v);
  video->setSampleBufferDelegate(weak_from_this(), queue_);
  auto session = std::make_shared<platform::CaptureSession>();
  session->setSessionPreset(platform::SessionPreset::High);
  if (session->canAddInput(input)) session->addInput(input);
  if (session->canAddOutput(photo)) session->addOutput(photo);
  if (session->canAddOutput(video)) session->addOutput(video);
  // Asked once the input and outputs have been offered to the session; when the answer is no, the
  // High preset set above stays.
  if (session->canSetSessionPreset(platform::SessionPreset::Hd1280x720))
    session->setSessionPreset(platform::SessionPreset::Hd1280x720);
  {
    std::lock_guard lock(mutex_);
    deviceInput_ = input;
    photoOutput_ = photo;
    videoOutput_ = video;
    captureSsession_ = session;
    // Null matches no output, so a result still on its way from an earlier QR configuration is
    // ignored.
    reportingOutput_ = nullptr;
  }
  isQRCode_ = false;
  framesPaused_ = false;
  auto screen = CoreEnvironment::shared().resolvedScreen();
  // The preview takes the size of the screen here, whereas QR mode uses the view's bounds.
  installPreview(view, {0, 0, screen.width, screen.height});
}

// The fields keep their objects, so the session can still be fetched after a stop, but the preview
// is no longer in a view. Without a configuration this does nothing.
void MERQCaptureManager::cameraStopRunning() {
  auto session = captureSsession();
  if (session) session->stopRunning();
  if (auto preview = previewLayer()) preview->removeFromSuperview();
}

void MERQCaptureManager::shutter() {
  auto photo = photoOutput();
  if (!photo || !photo->hasVideoConnection()) {
    logError(kCaptureManagerLogTag, kShutterFailed);
    return;
  }
  // Set only after the check above, so a refused shutter does not leave the frame reports paused.
  framesPaused_ = true;
  std::weak_ptr<MERQCaptureManager> weak = weak_from_this();
  photo->captureStillImageAsynchronously([weak](std::optional<platform::StillSample> sample, const std::string&) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared ahead of the other early returns, so frames resume even when the still failed or
    // cannot be decoded.
    self->framesPaused_ = false;
    if (!sample) return;
    auto image = platform::Image::decode(sample->jpeg);
    if (!image) return;
    auto delegate = self->captureDelegate();
    if (!delegate) return;
    delegate->didPhotoWithPhonto(image->withOrientation(sample->orientation));
    self->releaseOnMain(std::move(delegate));
  });
}

void MERQCaptureManager::setCaptureDelegate(std::weak_ptr<MERQCaptureManagerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  captureDelegate_ = std::move(delegate);
}

std::shared_ptr<MERQCaptureManagerDelegate> MERQCaptureManager::captureDelegate() const {
  std::lock_guard lock(mutex_);
  return captureDelegate_.lock();
}

void MERQCaptureManager::captureOutput(platform::VideoDataOutput&, const platform::CameraFramePtr& frame) {
  if (!frame || framesPaused_) return;
  // Once per frame: a delegate cleared meanwhile gets this frame's two calls or none.
  auto delegate = captureDelegate();
  if (!delegate) return;
  if (auto image = MERQCommonFunction::getImageFromCVImageBuffer(*frame)) {
    long result = delegate->checkIDImageWithPhotoImage(*image);
    delegate->didFramePhoto(*image, frame.get(), result);
  }
  // Also reached when the frame gave no image, since the reference locked above still has to be
  // released on the main loop.
  releaseOnMain(std::move(delegate));
}

void MERQCaptureManager::captureOutput(platform::MetadataOutput& output,
                                       const std::vector<platform::MetadataObject>& objects) {
  if (!isQRCode_ || objects.empty() || objects.front().type != platform::MetadataObjectType::QRCode) return;
  {
    // One text per configuration: the reader can find the code again before the stop.
    std::lock_guard lock(mutex_);
    // The queue is concurrent, so two callbacks can get here together; testing and setting under
    // one lock lets a single one through. The lock ends with this block because loopLink() takes
    // the same mutex.
    if (&output != reportingOutput_ || qrReported_) return;
    qrReported_ = true;
  }
  auto link = loopLink();
  if (!link) return;
  std::weak_ptr<MERQCaptureManager> weak = weak_from_this();
  // The text is copied because the objects are only borrowed for this call. The delegate is looked
  // up when the task runs: one set in the meantime gets the text, and with none the camera is
  // stopped all the same.
  link->post([weak, text = objects.front().stringValue] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->captureDelegate()) delegate->scanQRcodeResultWithMessage(text);
    self->cameraStopRunning();
  });
}

// Defines a getter that copies the field under the lock, so the caller's object stays alive when a
// new configuration replaces it. The field's name is the getter's plus an underscore: device()
// reads device_.
#define MERQ_FIELD(type, name)                 \
  type MERQCaptureManager::name() const {      \
    std::lock_guard lock(mutex_);              \
    return name##_;                            \
  }
MERQ_FIELD(std::shared_ptr<platform::CaptureSession>, captureSsession)
MERQ_FIELD(std::shared_ptr<platform::VideoDataOutput>, videoOutput)
MERQ_FIELD(std::shared_ptr<platform::StillImageOutput>, photoOutput)
MERQ_FIELD(std::shared_ptr<platform::MetadataOutput>, qrCodeOutput)
MERQ_FIELD(std::shared_ptr<platform::DeviceInput>, deviceInput)
MERQ_FIELD(std::shared_ptr<platform::CapturePreviewView>, previewLayer)
MERQ_FIELD(platform::CaptureDevicePtr, device)
#undef MERQ_FIELD

}  // namespace mvs
