// The liveness screen as a person sees it: checking with the white, blue and red frame over a
// face, the pause alert, the panel uploading, succeeded and failed, and refused camera access.
// Camera and detector are scripted; the preview shows a still public photo (grey without it).
#include <cstdio>
#include <memory>

#include "liveness/MERQFaceManger.h"
#include "liveness/MERQ_FaceUtils.h"
#include "liveness/PlayCenter.h"
#include "platform/media/audio_generators.h"
#include "platform/paths.h"
#include "platform/seeded_rng.h"
#include "testsupport/liveness/liveness_driver.h"
#include "testsupport/temp_dir.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;

// What must outlast a single reach of a state. The environment set up in open() keeps plain
// pointers to the sink, the generator and the capture system, so they cannot be locals there.
struct Run {
  TempDir data{"mvs-liveness-screens"};
  platform::RecordingSoundSink sink;
  // Seeded again at each reach, so every reach of a state (each picture size, the window) draws
  // the same action order.
  platform::SeededRng rng{11};
  std::shared_ptr<platform::ScriptedCaptureSystem> system = std::make_shared<platform::ScriptedCaptureSystem>();
  // Borrowed: the check owns the detector, and this follows the one made last.
  ScriptedDetector* detector = nullptr;
  std::shared_ptr<MV_LivingCheckViewController> screen;
  // The answers to the upload, filled when the check hands over its result; empty until then.
  std::function<void()> ok;
  std::function<void(long, const std::string&)> fail;
};

// Created on first use, so registering the states at program start does not yet make the temporary
// directory.
Run& run() {
  static Run r;
  return r;
}

platform::CameraFramePtr faceFrame() {
  // The photo is read once and the frame shared by all states.
  static platform::CameraFramePtr frame = [] {
    auto photo = platform::Image::readFile(std::string(MVS_PHOTO_DIR) + "/grace_hopper.jpg");
    platform::Image image = photo ? *photo : platform::Image::filled(480, 640, 128, 128, 128);
    return std::make_shared<const platform::CameraFrame>(platform::CameraFrame::bgraFromImage(image));
  }();
  return frame;
}

MV_LivingCheckViewController* open(UiTestBed& b, bool granted) {
  Run& r = run();
  // Done before the check starts, since drawing the action order uses up numbers from the
  // generator.
  r.rng.seed(11);
  platform::setDataRoot(r.data.path());
  // The renderer runs from the build tree, where the bundles are staged.
  if (!MERQ_FaceUtils::getResurce("didi", "mp3", "voice")) platform::setResourceRoot(MVS_RESOURCE_STAGE_DIR);
  MERQ_FaceUtils::resetForTesting();
  PlayCenter::share().resetAfterLoopGoneForTesting();  // the last state's bed has gone
  // A front camera that yields no picture, so the check sees only the buffers a state feeds it.
  r.system->setVideoDevices({platform::ScriptedCaptureSystem::camera("front", platform::DevicePosition::Front, [] {
    return std::make_unique<platform::GeneratorSource>([](int) { return std::optional<platform::CameraFrame>(); }, 30);
  })});
  auto mic = std::make_shared<platform::CaptureDevice>();
  mic->uniqueID = "mic";
  mic->mediaType = platform::MediaType::Audio;
  r.system->setAudioDevice(mic);
  // Decides how the access request is answered; false leads to the refused screen.
  r.system->setAccessGranted(granted);
  LivenessEnvironment env;
  env.uiHost = b.host.get();
  env.soundSink = &r.sink;
  env.rng = &r.rng;
  env.captureSystem = r.system.get();
  env.hostInfo.displayName = "示例银行";
  env.makeMicrophone = [](const platform::CaptureDevice&) -> std::unique_ptr<platform::AudioSource> {
    return std::make_unique<platform::GeneratedAudioSource>(platform::makeSilence(44100, 1, 0));
  };
  env.makeDetector = [] {
    auto d = std::make_unique<ScriptedDetector>();
    // The address is noted before ownership passes to the check, so that a state can still script
    // the verdicts. It is good only while that check keeps its detector.
    run().detector = d.get();
    return d;
  };
  // Must be in place before faceLivingCheck starts, or the check would begin with the previous
  // state's window host and settings.
  LivenessEnvironment::shared() = env;
  auto root = b.window->rootViewController();
  // The upload handler only stores its two callbacks and answers nothing, so the panel stays at
  // uploading until a state calls one of them.
  MERQFaceManger::faceLivingCheck(
      root,
      [](const std::optional<std::string>&, const std::optional<std::string>&, std::function<void()> ok,
         std::function<void(long, const std::string&)> fail) {
        run().ok = ok;
        run().fail = fail;
      },
      {}, {});
  // A short step lets the presentation begin, so that the root has a presented controller to read.
  b.advance(50ms);
  auto* presented = root->presentedViewController();
  // Held here, so a screen that leaves at once (refused access) can still be looked at.
  r.screen = presented ? std::dynamic_pointer_cast<MV_LivingCheckViewController>(presented->shared_from_this()) : nullptr;
  // Valid until the next open() replaces the held screen; null when no liveness screen was
  // presented.
  auto* screen = r.screen.get();
  b.advance(ui::UiHost::kPresentDuration);
  // The access answer comes from outside the loop, so it is awaited first; the next step then
  // gives the screen time to act on it, including one more transition.
  r.system->waitForAnswers();
  b.advance(50ms + ui::UiHost::kPresentDuration);
  if (screen) {
    auto manager = screen->viewModel()->cameraManager();
    // Stopped before the still is shown, so the running session cannot interfere with the picture.
    manager->session()->stopRunning();
    if (manager->previewLayer()) manager->previewLayer()->showFrame(faceFrame());
  }
  return screen;
}

// The common path to the uploading panel, on which the succeeded and failed states build. A check
// that does not complete is reported on stderr and the picture is still drawn, so the output has
// to be read along with the images.
void uploading(UiTestBed& b) {
  auto* s = open(b, true);
  if (!s) return (void)std::fprintf(stderr, "liveness: no screen\n");
  auto& vm = *s->viewModel();
  if (!passAllActions(b, vm, *run().detector)) {
    std::fprintf(stderr, "liveness: the check did not complete: order %zu left, paused %d, checking %d, flag %d type %zu w %g\n",
                 vm.faceTypeArr().size(), int(vm.isCouseCheck), int(vm.isStartCheck), int(run().detector->flag), size_t(run().detector->type), b.host->mainScreen().width);
  }
}

// The value is of no interest: initialising it registers the states before main runs.
const bool registered = [] {
  // A bare controller for the check to be presented on, new for each bed.
  auto root = [] {
    auto vc = std::make_shared<ui::ViewController>();
    vc->id = "host";
    return vc;
  };
  registerScreenStates({
      {"liveness", "checking-white", root, [](UiTestBed& b) { open(b, true); }},
      {"liveness", "checking-blue", root,
       [](UiTestBed& b) {
         auto* s = open(b, true);
         auto& vm = *s->viewModel();
         // Waits for the first action in the drawn order, then one buffer lets the detector judge
         // a face without a pass having been scripted.
         stepUntilArmed(b, vm, *run().detector, vm.faceTypeArr().front());
         feedBuffers(b, vm, 1);
       }},
      {"liveness", "checking-red", root,
       [](UiTestBed& b) {
         auto* s = open(b, true);
         // The face is taken away without waiting for checking to begin, which is what sets this
         // state apart from the pause alert.
         run().detector->face = false;
         feedBuffers(b, *s->viewModel(), 1);
       }},
      {"liveness", "pause-alert", root,
       [](UiTestBed& b) {
         auto* s = open(b, true);
         // Losing the face has to happen while the run is checking; the second of loop time after
         // the buffer lets the alert come up fully.
         stepUntilChecking(b, *s->viewModel());
         run().detector->face = false;
         feedBuffers(b, *s->viewModel(), 1);
         b.advance(1s);
       }},
      {"liveness", "uploading", root, uploading},
      {"liveness", "succeeded", root,
       [](UiTestBed& b) {
         uploading(b);
         // Empty if the check never handed over, in which case the panel is left as it is.
         if (run().ok) run().ok();
         b.advance(100ms);
       }},
      {"liveness", "failed-long-message", root,
       [](UiTestBed& b) {
         uploading(b);
         // A message too long for a short label, to show how the panel lays out its text.
         if (run().fail) run().fail(1, "上传失败：网络连接超时，请检查网络设置后再试一次，或者稍后重新发起人脸验证");
         b.advance(100ms);
       }},
      {"liveness", "camera-refused", root,
       [](UiTestBed& b) {
         open(b, false);
         // Time for the screen to respond to the refusal; it may leave by itself, and the run's
         // reference keeps it alive meanwhile.
         b.advance(2s);
       }},
  });
  return true;
}();

}  // namespace
}  // namespace mvs::test
