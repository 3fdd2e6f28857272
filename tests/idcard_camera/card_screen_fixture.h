// Shared by the card camera screen suites: a screen host on a manual loop, a scripted camera
// system and a recording sound sink installed for the test, and the library's environment
// pointed at them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "idcard_camera/mv_card_camera_view_controller.h"
#include "idcard_camera/mv_idcard_camera_manager.h"
#include "idcard_camera/mv_idcard_utils.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/system_sound.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

// A back camera whose source ends at once: sessions run and no frame reaches the analysis.
inline platform::CaptureDevicePtr stillCamera(const std::string& id = "back",
                                              platform::DevicePosition position = platform::DevicePosition::Back) {
  return platform::ScriptedCaptureSystem::camera(id, position, [] {
    return std::make_unique<platform::GeneratorSource>([](int) { return std::optional<platform::CameraFrame>(); }, 30);
  });
}

struct CardScreenBed {
  explicit CardScreenBed(platform::ScreenMetrics metrics = {}, std::string displayName = {})
      : bed(metrics) {
    cameras->setVideoDevices({stillCamera()});
    previousSystem = platform::setCaptureSystem(cameras);
    previousSounds = platform::setSystemSoundSink(sounds);
    MV_idCard_CameraManager::resetForTesting();
    MV_idCard_Utils::resetScreenWidthForTesting();
    auto& env = MV_idCard_Utils::environment();
    env = {};
    env.mainLoop = &bed.loop;
    env.uiHost = bed.host.get();
    env.deviceInfo = &bed.device;
    env.hostInfo.displayName = std::move(displayName);
    root->id = "host";
    bed.setRoot(root);
  }
  ~CardScreenBed() {
    cameras->waitForAnswers();
    if (auto* m = MV_idCard_CameraManager::shareInstance()) {
      for (const auto& k : m->keys()) m->set(k)->session->stopRunning();
    }
    MV_idCard_CameraManager::resetForTesting();
    MV_idCard_Utils::environment() = {};
    platform::setCaptureSystem(previousSystem);
    platform::setSystemSoundSink(previousSounds);
  }
  // Lets the access answer come back and runs the loop for d.
  void advance(platform::Duration d) {
    cameras->waitForAnswers();
    bed.advance(d);
  }
  std::vector<std::string> events() const { return bed.host->eventTexts(); }

  UiTestBed bed;
  std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
  std::shared_ptr<platform::ScriptedCaptureSystem> cameras = std::make_shared<platform::ScriptedCaptureSystem>();
  std::shared_ptr<platform::RecordingSystemSoundSink> sounds = std::make_shared<platform::RecordingSystemSoundSink>();
  std::shared_ptr<platform::CaptureSystem> previousSystem;
  std::shared_ptr<platform::SystemSoundSink> previousSounds;
};

}  // namespace mvs::test
