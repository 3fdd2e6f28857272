// The digit-reading screen in the screen registry, in both themes: framing, the digits being
// read, the frame turned red, and its alerts. The screen runs its own flow on the state's bed,
// with a scripted camera, reachability and sound sink; the detector answers from a flag. The
// camera gives one frame: each state shows the screen as it is once that frame is in, on a
// clock that moves only with the state's steps, so a state draws the same on every machine.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "face_verification/NQAdvancedFaceVerifyViewController.h"
#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/frame_source.h"
#include "platform/dispatch_queue.h"
#include "platform/fixed_reachability.h"
#include "platform/media/sound_player.h"
#include "testsupport/face_verification/scripted_verify_screen.h"
#include "testsupport/ui/screen_registry.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

namespace {

std::atomic<bool> faceShown{true};

struct FlagDetector : NQFaceLiveDetectorPort {
  void setSuccessHandler(std::function<void(LivenessDetectionType)>) override {}
  void setOptions(const nlohmann::json&) override {}
  void setIlluminationScoreThreshold(float) override {}
  void setDetectFlag(bool) override {}
  void setNextType(LivenessDetectionType) override {}
  void setPrepareStageFlag(bool) override {}
  bool getPrepareStageFlag() const override { return false; }
  bool detectWithBuffer(const platform::CameraFrame&) override { return true; }
  bool faceDetected() const override { return faceShown; }
  double getIlluminationScore() const override { return 1; }
  std::vector<float> getPupils() const override { return {}; }
  std::vector<int> getPoses() const override { return {0, 0, 0}; }
  CGRect getFaceRect() const override { return {}; }
  void startLiveCheck() override {}
  void endLiveCheck() override {}
  ImagePtr getResultLiveCheckImage() const override { return nullptr; }
  FaceImage faceImage() const override { return {}; }
  void reset() override {}
};

// Reads of the state's camera, counted across its opens.
struct CameraReads {
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
};

// A live camera that gives one dim grey frame (the preview stays plain behind the frame), then
// nothing until its session stops.
class FirstFrameCamera : public platform::FrameSource {
 public:
  explicit FirstFrameCamera(CameraReads& reads) : reads_(reads) {}
  bool open(std::string*) override { return true; }
  bool live() const override { return true; }
  void interrupt() override {
    std::lock_guard lock(reads_.mutex);
    interrupted_ = true;
    reads_.changed.notify_all();
  }
  std::optional<platform::CameraFrame> read() override {
    std::unique_lock lock(reads_.mutex);
    ++reads_.reads;
    reads_.changed.notify_all();
    if (!given_) {
      given_ = true;
      return platform::CameraFrame::bgra(480, 640, Bytes(480 * 640 * 4, 90));
    }
    reads_.changed.wait(lock, [&] { return interrupted_; });
    return std::nullopt;
  }

 private:
  CameraReads& reads_;
  bool given_ = false, interrupted_ = false;
};

struct Devices {
  platform::FixedReachability reachability;
  platform::RecordingSoundSink sounds;
  CameraReads reads;
  std::shared_ptr<platform::ScriptedCaptureSystem> capture = std::make_shared<platform::ScriptedCaptureSystem>();
  Devices() {
    capture->setVideoDevices({platform::ScriptedCaptureSystem::camera(
        "front", platform::DevicePosition::Front, [this] { return std::make_unique<FirstFrameCamera>(reads); })});
  }
};

Devices& devices() {
  static Devices d;
  return d;
}

std::function<std::shared_ptr<ui::ViewController>()> themed(long theme) {
  return [theme] {
    NQFaceEnvironment::shared() = NQFaceEnvironment();
    NQFaceThemeManager::sharedManager().setTheme(theme);
    NQFaceThemeManager::sharedManager().setFaceVerifyType("high");
    auto holder = std::make_shared<ScriptedVerifyScreen>(std::weak_ptr<NQFaceVerifyViewControllerDelegate>{});
    return std::make_shared<NQFaceBasicNavigationController>(holder);
  };
}

// The digit screen at the root of the bed's window, run to framing.
std::shared_ptr<NQAdvancedFaceVerifyViewController> openDigitScreen(UiTestBed& b, bool granted = true) {
  auto& d = devices();
  auto& env = NQFaceEnvironment::shared();
  env.mainLoop = &b.loop;
  env.uiHost = b.host.get();
  env.deviceInfo = &b.device;
  env.notifications = &b.notifications;
  env.reachability = &d.reachability;
  env.soundSink = &d.sounds;
  platform::setCaptureSystem(d.capture);
  d.capture->setAccessGranted(granted);
  for (auto type : {platform::MediaType::Video, platform::MediaType::Audio})
    d.capture->setAuthorizationStatus(type, platform::AuthorizationStatus::NotDetermined);
  faceShown = true;
  {
    std::lock_guard lock(d.reads.mutex);
    d.reads.reads = 0;
  }
  auto screen = NQAdvancedFaceVerifyViewController::create({}, std::make_unique<FlagDetector>());
  screen->lips = "7294";
  b.setRoot(std::make_shared<NQFaceBasicNavigationController>(screen));
  for (int i = 0; i < 4; ++i) {
    d.capture->waitForAnswers();
    b.settle();
  }
  // The camera's frame comes on its own thread: every state starts once the frame is shown and
  // all it set off (detection, the frame's colour) has reached the screen. The capture thread
  // asking for a second frame has handed the first on.
  if (granted) {
    std::unique_lock lock(d.reads.mutex);
    d.reads.changed.wait_for(lock, std::chrono::seconds(20), [&] { return d.reads.reads >= 2; });
  }
  do {
    platform::DispatchQueue::waitIdleAll("com.ostbank.CaptureService");
  } while (b.loop.drain() > 0);
  b.advance(std::chrono::milliseconds(300));
  return screen;
}

// Past the guide prompt, half way through the sweep of "准备读...".
std::shared_ptr<NQAdvancedFaceVerifyViewController> sweeping(UiTestBed& b) {
  auto screen = openDigitScreen(b);
  devices().sounds.finishPlaying();
  b.settle();
  b.advance(std::chrono::milliseconds(1750));
  return screen;
}

// Past the guide prompt into reading; the sweep has run out and `shown` digits are up.
std::shared_ptr<NQAdvancedFaceVerifyViewController> reading(UiTestBed& b, int shown) {
  auto screen = openDigitScreen(b);
  devices().sounds.finishPlaying();
  b.settle();
  b.advance(std::chrono::milliseconds(3600));
  if (shown > 0) {
    screen->kalaokViewController->changeToCaptureVideoState();
    b.advance(std::chrono::milliseconds(300 + 1200 * (shown - 1) + 100));
  }
  return screen;
}

std::vector<ScreenState> digitScreenStates() {
  std::vector<ScreenState> all;
  for (long theme : {1L, 0L}) {
    const std::string t = theme == 0 ? "-light" : "-dark";
    all.push_back({"face-digit", "framing" + t, themed(theme), [](UiTestBed& b) { openDigitScreen(b); }});
    all.push_back({"face-digit", "sweep" + t, themed(theme), [](UiTestBed& b) { sweeping(b); }});
    all.push_back({"face-digit", "digits" + t, themed(theme), [](UiTestBed& b) { reading(b, 2); }});
    all.push_back({"face-digit", "face-lost" + t, themed(theme), [](UiTestBed& b) {
                     auto screen = reading(b, 0);
                     faceShown = false;
                     auto frame = std::make_shared<platform::CameraFrame>(
                         platform::CameraFrame::bgra(480, 640, Bytes(480 * 640 * 4, 90)));
                     screen->captureServiceDidOutputSampleBuffer(*screen->captureService, frame);
                     b.advance(std::chrono::milliseconds(300));
                   }});
    all.push_back({"face-digit", "alert-no-voice" + t, themed(theme), [](UiTestBed& b) {
                     auto screen = reading(b, 0);
                     screen->detectedAudio();
                     b.advance(std::chrono::milliseconds(300));
                   }});
    all.push_back({"face-digit", "alert-permission" + t, themed(theme), [](UiTestBed& b) {
                     openDigitScreen(b, false);
                   }});
  }
  return all;
}

[[maybe_unused]] const bool kDigitStatesRegistered = [] {
  registerScreenStates(digitScreenStates());
  return true;
}();

}  // namespace

}  // namespace mvs::test
