// Shared by the identity screen suites: a screen host on a manual loop that the core and the
// capture manager report to, a scripted camera system, and cameras that play frames.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/CoreEnvironment.h"
#include "platform/capture/capture_device.h"
#include "platform/log.h"
#include "screens/capture/MERQCaptureManager.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

// A camera at `position` playing `frame` again and again at `fps`.
inline platform::CaptureDevicePtr frameCamera(const std::string& id, platform::DevicePosition position,
                                              platform::CameraFrame frame, double fps = 60) {
  return platform::ScriptedCaptureSystem::camera(id, position, [frame, fps] {
    return std::make_unique<platform::GeneratorSource>(
        [frame](int) { return std::optional<platform::CameraFrame>(frame); }, fps);
  });
}

// A camera at the back that plays `frame` `count` times at `fps`, then gives nothing more.
inline platform::CaptureDevicePtr shortCamera(platform::CameraFrame frame, int count, double fps = 30) {
  return platform::ScriptedCaptureSystem::camera("back", platform::DevicePosition::Back, [frame, count, fps] {
    return std::make_unique<platform::GeneratorSource>(
        [frame, count](int i) { return i < count ? std::optional<platform::CameraFrame>(frame) : std::nullopt; },
        fps);
  });
}

// A camera that cannot be opened.
inline platform::CaptureDevicePtr brokenCamera(const std::string& id = "broken") {
  struct Refusing : platform::FrameSource {
    bool open(std::string* error) override {
      *error = "access refused";
      return false;
    }
    std::optional<platform::CameraFrame> read() override { return std::nullopt; }
  };
  return platform::ScriptedCaptureSystem::camera(id, platform::DevicePosition::Back,
                                                 [] { return std::make_unique<Refusing>(); });
}

struct IdentityBed {
  explicit IdentityBed(platform::ScreenMetrics metrics = {}) : bed(metrics) {
    previousSystem = platform::setCaptureSystem(cameras);
    auto& env = CoreEnvironment::shared();
    savedEnv = env;
    env.mainLoop = &bed.loop;
    env.uiHost = bed.host.get();
    env.deviceInfo = &bed.device;
    root->id = "host";
    bed.setRoot(root);
  }
  ~IdentityBed() {
    // Nothing of the shared manager may reach this loop once it is gone.
    auto& manager = MERQCaptureManager::shareInstance();
    manager.cameraStopRunning();
    manager.setCaptureDelegate({});
    manager.queue()->waitIdle();
    bed.loop.drain();
    CoreEnvironment::shared() = savedEnv;
    platform::setCaptureSystem(previousSystem);
  }
  // Runs the loop until `done` holds (threads deliver meanwhile); false after `limit`.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bed.loop.drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<std::string> events() const { return bed.host->eventTexts(); }

  UiTestBed bed;
  std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
  std::shared_ptr<platform::ScriptedCaptureSystem> cameras = std::make_shared<platform::ScriptedCaptureSystem>();
  std::shared_ptr<platform::CaptureSystem> previousSystem;
  CoreEnvironment savedEnv;
};

}  // namespace mvs::test
