// The face verification package on a manual loop with a headless screen host, a scripted
// capture system and reachability, and a recording sound sink; and a verify screen that hands
// back whatever record a test chooses.
#pragma once

#include <memory>

#include "face_verification/NQFaceBasicController.h"
#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/capture/capture_device.h"
#include "platform/fixed_device_info.h"
#include "platform/fixed_reachability.h"
#include "platform/manual_loop.h"
#include "platform/media/sound_player.h"
#include "platform/notification_center.h"
#include "platform/ui/ui_host.h"

namespace mvs::test {

struct FaceEnv {
  platform::ManualLoop loop;
  platform::FixedDeviceInfo device;
  platform::FixedReachability reachability;
  platform::NotificationCenter notifications{loop};
  platform::RecordingSoundSink sounds;
  std::unique_ptr<ui::UiHost> host;
  std::shared_ptr<platform::ScriptedCaptureSystem> capture = std::make_shared<platform::ScriptedCaptureSystem>();
  NQFaceEnvironment saved = NQFaceEnvironment::shared();

  FaceEnv() {
    host = std::make_unique<ui::UiHost>(loop, device, &notifications);
    auto& env = NQFaceEnvironment::shared();
    env.mainLoop = &loop;
    env.deviceInfo = &device;
    env.reachability = &reachability;
    env.uiHost = host.get();
    env.notifications = &notifications;
    env.soundSink = &sounds;
    platform::setCaptureSystem(capture);
  }
  ~FaceEnv() {
    capture->waitForAnswers();
    loop.drain();
    platform::setCaptureSystem(nullptr);
    NQFaceEnvironment::shared() = saved;
    NQFaceThemeManager::sharedManager().setTheme(1);
  }
  // Runs the loop, access answers included, until nothing is left to do now.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      capture->waitForAnswers();
      loop.drain();
    }
  }
};

// A verify screen whose hooks only count, and which ends with the record a test gives.
class ScriptedVerifyScreen : public NQFaceBasicController {
 public:
  using NQFaceBasicController::NQFaceBasicController;
  long type = 0;
  std::string activeType, lips;
  int setupCalls = 0, backTaps = 0, backgrounds = 0, alertTaps = 0;

  void finishWith(const NQFaceDataResultModel& result) {
    resultDataModel = result;
    nqFaceVerifyViewControllerNeedToDismiss();
  }
  void enterPreFaceVerifyView() override {}
  void setupBaseStateMachine() override {
    ++setupCalls;
    stateManager = NQFaceMiddleStateManager::create("NQFaceMiddleStateMachine");
  }
  void leftBarButtonItemDidClick() override { ++backTaps; }
  void applicationDidEnterBackground() override { ++backgrounds; }
  void customDialogButtonTouchUpInside(NQFaceCustomAlertView& alert, long) override {
    ++alertTaps;
    alert.close();
  }
  void progressViewUserChooseCancel(ui::ViewController&) override {}
  void progressViewControllerDidStartProgress(ui::ViewController&) override {}
};

}  // namespace mvs::test
