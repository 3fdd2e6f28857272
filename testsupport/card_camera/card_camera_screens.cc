// The card camera screen as a person sees it: the start look, a card not in place with the
// shutter shown, a reading, and refused camera access. The camera is scripted and the preview
// shows a still of a fictitious card on a desk, so the pictures never depend on a device.
#include <memory>

#include "idcard_camera/mv_card_camera_view_controller.h"
#include "idcard_camera/mv_idcard_camera_manager.h"
#include "idcard_camera/mv_idcard_utils.h"
#include "platform/capture/capture_device.h"
#include "testsupport/cards/cards.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;

// One back camera for all the states, held for the life of the process. Its source returns no
// frame at all, so whatever the preview shows comes from deskFrame().
std::shared_ptr<platform::ScriptedCaptureSystem> cameras() {
  static auto system = [] {
    auto s = std::make_shared<platform::ScriptedCaptureSystem>();
    s->setVideoDevices({platform::ScriptedCaptureSystem::camera("back", platform::DevicePosition::Back, [] {
      return std::make_unique<platform::GeneratorSource>([](int) { return std::optional<platform::CameraFrame>(); },
                                                         30);
    })});
    return s;
  }();
  return system;
}

// Rendered on first use and then shared. The card is drawn at 0.9 of its size, turned 4 degrees,
// with its centre 30 right and 20 below the middle of the frame.
platform::CameraFramePtr deskFrame() {
  static platform::CameraFramePtr frame = [] {
    platform::Image card = renderCardBack(fictitiousHolder(0));
    return std::make_shared<const platform::CameraFrame>(
        platform::CameraFrame::nv12FromImage(frameWithCard(card, {.dx = 30, .dy = 20, .scale = 0.9, .angle = 4})));
  }();
  return frame;
}

// Opens the screen over the bed's root and returns it without ownership, or null if the root
// presents something else. Access and the capture system are set before the screen opens, so it
// meets the scripted answer from the start.
MV_CardCameraViewController* open(UiTestBed& b, bool isFace, bool granted) {
  auto system = cameras();
  system->setAccessGranted(granted);
  platform::setCaptureSystem(system);
  // The manager and the utilities keep process-wide state, so each reach clears what an earlier
  // one left.
  MV_idCard_CameraManager::resetForTesting();
  MV_idCard_Utils::resetScreenWidthForTesting();
  auto& env = MV_idCard_Utils::environment();
  // Emptied first, so no pointer into an earlier bed stays behind; the new ones point into b.
  env = {};
  env.mainLoop = &b.loop;
  env.uiHost = b.host.get();
  env.deviceInfo = &b.device;
  env.hostInfo.displayName = "示例银行";
  auto root = b.window->rootViewController();
  MV_idCardCamera::openIdCardCamera(root, isFace, {});
  b.advance(50ms);
  auto* screen = dynamic_cast<MV_CardCameraViewController*>(root->presentedViewController());
  b.advance(ui::UiHost::kPresentDuration);
  system->waitForAnswers();
  b.advance(50ms);
  b.advance(ui::UiHost::kPresentDuration);
  // The session is stopped before the still is shown. Where there is no manager or no set under
  // this name, the preview is left as it is.
  if (auto* manager = MV_idCard_CameraManager::shareInstance()) {
    if (auto set = manager->set("merq_idcard")) {
      set->session->stopRunning();
      set->previewLayer->showFrame(deskFrame());
    }
  }
  return screen;
}

// Runs while the program's static objects are initialised, so the states are registered before
// main. The root is passed as a function that builds a new controller on each call.
const bool registered = [] {
  auto root = [] {
    auto vc = std::make_shared<ui::ViewController>();
    vc->id = "host";
    return vc;
  };
  registerScreenStates({
      {"card-camera", "start-portrait", root, [](UiTestBed& b) { open(b, true, true); }},
      {"card-camera", "not-in-place-shutter", root,
       [](UiTestBed& b) {
         auto* s = open(b, true, true);
         s->cameraDetectableButNotPast();
         s->cameraSavePhotoCache();
         b.advance(0ms);
       }},
      {"card-camera", "read-emblem", root,
       [](UiTestBed& b) {
         // isFace is false here, which fits the still: it shows the back of the card.
         auto* s = open(b, false, true);
         s->cameraSavePhotoCache();
         s->cameraPhotoPast(std::make_shared<MV_idCardInfo>());
         b.advance(100ms);
       }},
      {"card-camera", "access-refused", root, [](UiTestBed& b) { open(b, false, false); }},
  });
  return true;
}();

}  // namespace
}  // namespace mvs::test
