// The face verification package on a manual loop with a headless screen host, a scripted
// capture system and reachability, and a recording sound sink.
#pragma once

#include <memory>

#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/capture/capture_device.h"
#include "platform/fixed_device_info.h"
#include "platform/fixed_reachability.h"
#include "platform/manual_loop.h"
#include "platform/media/sound_player.h"
#include "platform/notification_center.h"
#include "platform/ui/ui_host.h"
#include "testsupport/face_verification/scripted_verify_screen.h"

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

}  // namespace mvs::test
