// The QR scanner with its line at the top, middle and bottom of the window, and the built-in
// ID-card camera in its three colours. The camera is scripted and the preview shows a still
// (a QR code in the window, a fictitious card in the frame), so pictures never depend on a device.
#include <memory>

#include "core/CoreEnvironment.h"
#include "platform/capture/capture_device.h"
#include "screens/base/MERQBasenavigationController.h"
#include "screens/identity/MERQCameraViewController.h"
#include "screens/identity/MERQIDinfoViewController.h"
#include "screens/identity/MERQOCRViewController.h"
#include "screens/scanner/MERQQRScanViewController.h"
#include "testsupport/cards/cards.h"
#include "testsupport/qr/qr_frames.h"
#include "testsupport/screens/screen_states.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;

// A back camera that gives no frame: sessions run, the preview shows what it is handed.
void useScriptedCamera(UiTestBed& b) {
  static auto system = [] {
    auto s = std::make_shared<platform::ScriptedCaptureSystem>();
    s->setVideoDevices({platform::ScriptedCaptureSystem::camera("back", platform::DevicePosition::Back, [] {
      return std::make_unique<platform::GeneratorSource>([](int) { return std::optional<platform::CameraFrame>(); },
                                                         30);
    })});
    return s;
  }();
  platform::setCaptureSystem(system);
  auto& env = CoreEnvironment::shared();
  env.mainLoop = &b.loop;
  env.uiHost = b.host.get();
  env.deviceInfo = &b.device;
  MERQCaptureManager::shareInstance().resetDeviceForTesting();
}

// Stops the camera and leaves `frame` on the preview.
void freeze(const platform::CameraFrame& frame) {
  auto& manager = MERQCaptureManager::shareInstance();
  if (auto session = manager.captureSsession()) session->stopRunning();
  if (auto preview = manager.previewLayer())
    preview->showFrame(std::make_shared<const platform::CameraFrame>(frame));
}

void openScanner(UiTestBed& b, double lineY) {
  useScriptedCamera(b);
  auto scanner = MERQQRScanViewController::presentScanner({}, {}, b.host.get());
  b.advance(50ms);
  b.advance(ui::UiHost::kPresentDuration);
  // The code lies in the window of a 375-point screen; wider screens scale the window with it.
  const double scale = b.device.screen().width / 375;
  const double cx = (156.5 + 112.5) * scale / b.device.screen().height * 1280;
  freeze(qrFrame({{"https://login.example.test/qr?task=1024", cx, 360}}));
  auto* overlay = scanner->qrScanView();
  const auto& window = overlay->scanRect();
  overlay->lineView->setFrame({window.x, window.y + lineY * window.height, window.width, 1});
}

MERQCameraViewController* openCamera(UiTestBed& b, bool isFace) {
  useScriptedCamera(b);
  auto root = b.window->rootViewController();
  auto capture = std::make_shared<ui::ViewController>();
  capture->id = "capture";
  auto nav = std::make_shared<MERQBasenavigationController>(capture);
  root->present(nav, false);
  b.settle();
  auto camera = std::make_shared<MERQCameraViewController>();
  camera->isFace = isFace;
  nav->pushViewController(camera, false);
  b.settle();
  auto holder = fictitiousHolder(1);
  freeze(platform::CameraFrame::nv12FromImage(frameWithCard(renderCardBack(holder), {.dx = 20, .dy = 10})));
  return camera.get();
}

// A verdict as the capture queue reports it.
void verdict(UiTestBed& b, MERQCameraViewController* camera, long result) {
  camera->didFramePhoto(platform::Image::filled(1280, 720, 0, 0, 0), nullptr, result);
  b.settle();
}

// The identity check's capture screen, presented as its caller does.
MERQAuthViewController* openCapture(UiTestBed& b) {
  auto screen = std::make_shared<MERQAuthViewController>();
  auto nav = std::make_shared<MERQBasenavigationController>(screen);
  b.window->rootViewController()->present(nav, false);
  b.settle();
  return screen.get();
}

// Both tiles with a fictitious card: the portrait recognised, the emblem refused.
void withPhotos(UiTestBed& b) {
  auto* screen = openCapture(b);
  auto holder = fictitiousHolder(2);
  auto face = renderCardFace(holder, platform::Image::filled(358, 441, 176, 180, 188));
  for (bool isFace : {true, false}) {
    auto& tile = isFace ? *screen->idFaceBtn : *screen->idBackBtn;
    tile.idPhoto->image = ui::makeImage(isFace ? face : renderCardBack(holder));
    tile.idPhoto->hidden = false;
    tile.maskImage->hidden = false;
    tile.successImage->image = MERQBaseViewController::imagesNamedFromCustomBundle(
        isFace ? MERQOCRBaseViewController::kSuccessIcon : MERQOCRBaseViewController::kFailureIcon);
    tile.successImage->hidden = false;
  }
  b.settle();
}

void confirmation(UiTestBed& b, bool filled) {
  auto* capture = openCapture(b);
  auto info = std::make_shared<MERQIDinfoViewController>();
  if (filled) {
    auto holder = fictitiousHolder(3);
    MERQUserInfo record;
    record.name = holder.name;
    record.certid = holder.number;
    info->setUserInfo(record);
  }
  capture->navigationController()->pushViewController(info, false);
  b.settle();
}

const bool kIdentityStatesRegistered = [] {
  auto root = [] {
    auto vc = std::make_shared<ui::ViewController>();
    vc->id = "host";
    return vc;
  };
  registerScreenStates({
      {kScannerScreen, "line-top", root, [](UiTestBed& b) { openScanner(b, 0); }},
      {kScannerScreen, "line-middle", root, [](UiTestBed& b) { openScanner(b, 0.5); }},
      {kScannerScreen, "line-bottom", root, [](UiTestBed& b) { openScanner(b, 1); }},
      {kCardCameraScreen, "red-portrait", root, [](UiTestBed& b) { verdict(b, openCamera(b, true), 0); }},
      {kCardCameraScreen, "orange-portrait", root, [](UiTestBed& b) { verdict(b, openCamera(b, true), 2); }},
      // Green as it shows in the moment before the picture goes.
      {kCardCameraScreen, "green-portrait", root, [](UiTestBed& b) { openCamera(b, true)->showVerdict(1); }},
      {kIdCaptureScreen, "empty", root, [](UiTestBed& b) { openCapture(b); }},
      {kIdCaptureScreen, "photos", root, withPhotos},
      {kIdCaptureScreen, "next-alert", root,
       [](UiTestBed& b) {
         openCapture(b)->nextAction();
         b.advance(MERQOCRBaseViewController::kAlertDelay);
         b.advance(ui::UiHost::kPresentDuration);
       }},
      {kIdConfirmScreen, "filled", root, [](UiTestBed& b) { confirmation(b, true); }},
      {kIdConfirmScreen, "placeholders", root, [](UiTestBed& b) { confirmation(b, false); }},
  });
  return true;
}();

}  // namespace
}  // namespace mvs::test
