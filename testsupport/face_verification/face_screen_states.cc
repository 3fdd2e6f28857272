// The face verification package's base screen and custom alert in both themes, for the screen
// renderer. The package reads its environment globally, so each state points it at its bed.

#include "face_verification/NQFaceCustomAlertView.h"
#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceKalaokViewController.h"
#include "face_verification/NQFacePreviewView.h"
#include "face_verification/NQFaceProgressViewController.h"
#include "face_verification/NQFaceResultViewController.h"
#include "face_verification/NQFaceThemeManager.h"
#include "face_verification/NQMiddleFaceVerifyViewController.h"
#include "platform/capture/capture_device.h"
#include "platform/fixed_reachability.h"
#include "platform/media/sound_player.h"
#include "testsupport/face_verification/scripted_face_detector.h"
#include "testsupport/face_verification/scripted_verify_screen.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {

namespace {

// Returns a builder that holds only the theme number: the shared environment and theme change when
// the builder is called, so making the list of states touches no global. Going by the state names,
// 1 is dark and 0 is light.
std::function<std::shared_ptr<ui::ViewController>()> verifyFlow(long theme) {
  return [theme] {
    // The previous state's bed is gone: nothing may point at it while this root loads.
    NQFaceEnvironment::shared() = NQFaceEnvironment();
    NQFaceThemeManager::sharedManager().setTheme(theme);
    auto screen = std::make_shared<ScriptedVerifyScreen>(std::weak_ptr<NQFaceVerifyViewControllerDelegate>{});
    auto nav = std::make_shared<NQFaceBasicNavigationController>(screen);
    nav->id = "verify";
    return nav;
  };
}

// Stores addresses inside the bed, not copies, so they hold only while this bed lives; the reset
// in verifyFlow drops them before the next root is built. Reachability and the sound sink are left
// as they are, and showActionScreen fills those in itself.
void useBed(UiTestBed& b) {
  auto& env = NQFaceEnvironment::shared();
  env.mainLoop = &b.loop;
  env.uiHost = b.host.get();
  env.deviceInfo = &b.device;
  env.notifications = &b.notifications;
}

void showAlert(UiTestBed& b, std::vector<std::string> buttons, std::string message) {
  useBed(b);
  auto* top = b.host->topViewController();
  auto alert = NQFaceCustomAlertView::create(std::nullopt, "提示", std::move(message), std::move(buttons), {});
  alert->showToView(top->viewPointer());
  b.settle();
}

// The digit prompter over the verify screen, after `steps` ran on it.
void showPrompter(UiTestBed& b, std::function<void(UiTestBed&, NQFaceKalaokViewController&)> steps) {
  useBed(b);
  auto* top = b.host->topViewController();
  auto prompter = NQFaceKalaokViewController::create();
  top->addChildViewController(prompter);
  prompter->view().setFrame(top->view().bounds());
  top->view().addSubview(prompter->viewPointer());
  prompter->setReadLips(std::string("7294"));
  steps(b, *prompter);
  b.settle();
}

// The camera preview with a grey frame, the eye animation on it and the light tip below.
void showPreviewViews(UiTestBed& b) {
  useBed(b);
  auto* top = b.host->topViewController();
  ui::Rect bounds = top->view().bounds();
  // Centred across the view: at a width of 390 the left edge is 195 - 130 = 65, with 65 left over
  // on the right. 260 by 346 is nearly the 3:4 shape of the 480 by 640 frame.
  auto preview = std::make_shared<NQFacePreviewView>(ui::Rect{bounds.width / 2 - 130, 100, 260, 346});
  preview->showFrame(std::make_shared<platform::CameraFrame>(
      platform::CameraFrame::bgra(480, 640, Bytes(480 * 640 * 4, 150))));
  top->view().addSubview(preview);
  auto eye = NQFaceAnimationEyeView::initWithSuperView(*preview);
  // The point is in the frame's pixels, so the size passed with it has to match the frame shown
  // above; the conversion turns it into a place in the preview.
  eye->showAnimationEyeWithTime(1.5, preview->convertViewPointFromSourceImagePoint({300, 260}, {480, 640}), {}, {});
  auto tip = NQFaceLightTipsView::create({bounds.width / 2 - 100, 470, 200, 30});
  top->view().addSubview(tip);
  tip->showLightTipsWithTime(2, std::nullopt, {});
  b.settle();
}

// The upload progress screen pushed on the verify screen, `seconds` into its bar (the scan line
// mid-sweep), with the give-up question when asked for.
void showProgress(UiTestBed& b, int milliseconds, bool asking) {
  useBed(b);
  auto* top = b.host->topViewController();
  // The cast is unchecked: it relies on the root being the ScriptedVerifyScreen that verifyFlow
  // builds, so these states can't be paired with another kind of root.
  auto screen = std::static_pointer_cast<ScriptedVerifyScreen>(top->shared_from_this());
  auto progress = std::make_shared<NQFaceProgressViewController>(screen);
  top->navigationController()->pushViewController(progress, false);
  b.settle();
  // Time runs only after the push has settled, and the question comes after it, so the bar stands
  // at the given time when the question is asked.
  b.advance(std::chrono::milliseconds(milliseconds));
  if (asking) progress->cancelFaceVerify();
  b.settle();
}

void showResult(UiTestBed& b, nlohmann::json parameters) {
  useBed(b);
  auto* top = b.host->topViewController();
  auto page = std::make_shared<NQFaceResultViewController>(std::weak_ptr<NQFaceResultViewControllerDelegate>{},
                                                           std::move(parameters));
  top->navigationController()->pushViewController(page, false);
  b.settle();
}

// Six states for each of two themes, twelve in all. The theme comes first in these names, as in
// dark-running, while actionStates puts it last, as in framing-dark.
std::vector<ScreenState> pageStates() {
  std::vector<ScreenState> out;
  for (long theme : {1L, 0L}) {
    const std::string t = theme ? "dark" : "light";
    out.push_back({"face-progress", t + "-running", verifyFlow(theme), [](UiTestBed& b) { showProgress(b, 1600, false); }});
    out.push_back({"face-progress", t + "-asking", verifyFlow(theme), [](UiTestBed& b) { showProgress(b, 5500, true); }});
    out.push_back({"face-result", t + "-success", verifyFlow(theme), [](UiTestBed& b) {
                     showResult(b, {{"isSuccess", true}, {"faceCode", "0"}, {"msg", "比对通过"}, {"retry", "1"}});
                   }});
    out.push_back({"face-result", t + "-retry", verifyFlow(theme), [](UiTestBed& b) {
                     showResult(b, {{"isSuccess", false}, {"faceCode", "3001"},
                                    {"msg", "人脸比对未通过;请正对屏幕，保持光线充足"}, {"retry", "1"}});
                   }});
    out.push_back({"face-result", t + "-exit", verifyFlow(theme), [](UiTestBed& b) {
                     showResult(b, {{"isSuccess", false}, {"faceCode", "3002"}, {"msg", "验证次数过多"}, {"retry", "0"}});
                   }});
    out.push_back({"face-result", t + "-empty", verifyFlow(theme),
                   [](UiTestBed& b) { showResult(b, nlohmann::json::object()); }});
  }
  return out;
}

// --- the action screen ---------------------------------------------------------------------

struct ActionBed {
  platform::FixedReachability reachability;
  platform::RecordingSoundSink sounds;
  std::shared_ptr<platform::ScriptedCaptureSystem> capture = std::make_shared<platform::ScriptedCaptureSystem>();
  // Has to be owned by a shared_ptr, because makeDetector calls shared_from_this.
  std::shared_ptr<FaceScript> script = std::make_shared<FaceScript>();
  // The bed's window owns the screen: a screen kept past its bed would outlive its loop.
  std::weak_ptr<NQMiddleFaceVerifyViewController> screen;
  // One grey frame serves every action state: 480 x 640 x 4 = 1,228,800 bytes, all 150, so the
  // three colours are equal.
  platform::CameraFramePtr frame = std::make_shared<platform::CameraFrame>(
      platform::CameraFrame::bgra(480, 640, Bytes(480 * 640 * 4, 150)));
};

// Built on first use and shared by the action states, so its settings outlive a state;
// showActionScreen sets access, facts and the weak screen again each time, while the script's log
// keeps growing.
ActionBed& actionBed() {
  static ActionBed bed;
  return bed;
}

// The action screen as the root, on this bed, with the camera allowed or not, and what the
// engine sees.
void showActionScreen(UiTestBed& b, bool cameraAllowed, const FaceFacts& facts) {
  useBed(b);
  auto& bed = actionBed();
  auto& env = NQFaceEnvironment::shared();
  env.reachability = &bed.reachability;
  env.soundSink = &bed.sounds;
  // Access, status and facts are set before the screen exists, so it can't start on an earlier
  // state's values. NotDetermined means no decision has been made yet, which leaves the answer to
  // cameraAllowed.
  bed.capture->setAccessGranted(cameraAllowed);
  bed.capture->setAuthorizationStatus(platform::MediaType::Video, platform::AuthorizationStatus::NotDetermined);
  platform::setCaptureSystem(bed.capture);
  bed.script->setFacts(facts);
  auto screen = NQMiddleFaceVerifyViewController::create(
      {}, "2", [] { return actionBed().script->makeDetector(); },
      [](NQMiddleFaceVerifyViewController&) { return std::make_shared<NoMiddleCamera>(); });
  bed.screen = screen;
  b.setRoot(std::make_shared<NQFaceBasicNavigationController>(screen));
  bed.capture->waitForAnswers();
  b.settle();
  screen->preView->showFrame(bed.frame);
}

// Gives a frame, then moves the clock by 33, until d is covered, so the count rounds up: for 600
// the frames fall at 0, 33 and so on to 594, which makes 19 frames and 627 of loop time.
void actionFrames(UiTestBed& b, platform::Duration d) {
  auto& bed = actionBed();
  // The strong pointer keeps the screen alive through the loop, even if advancing the clock makes
  // the window let go of it; with no screen left, no frame is sent.
  auto screen = bed.screen.lock();
  if (!screen) return;
  for (platform::Duration t{0}; t < d; t += platform::Duration(33)) {
    screen->didOutputFrame(bed.frame);
    b.advance(platform::Duration(33));
  }
}

// Framing: the opening prompt over, then frames of what `facts` says for `d`.
void actionFraming(UiTestBed& b, const FaceFacts& facts, platform::Duration d) {
  showActionScreen(b, true, facts);
  actionBed().sounds.finishPlaying();
  b.settle();
  actionFrames(b, d);
  // Takes the scripted capture system out so that later states don't inherit it. Frames can still
  // be sent afterwards, because actionFrames calls the screen directly.
  platform::setCaptureSystem(nullptr);
}

std::vector<ScreenState> actionStates() {
  std::vector<ScreenState> out;
  for (long theme : {1L, 0L}) {
    const std::string t = theme == 0 ? "-light" : "-dark";
    out.push_back({"face-action", "framing" + t, verifyFlow(theme), [](UiTestBed& b) {
                     FaceFacts dim;
                     dim.illumination = 0.5;
                     actionFraming(b, dim, platform::Duration(600));
                   }});
    out.push_back({"face-action", "face-lost" + t, verifyFlow(theme), [](UiTestBed& b) {
                     FaceFacts none;
                     none.face = false;
                     actionFraming(b, none, platform::Duration(600));
                   }});
    // Default facts show a face in good light but leave passArmedAction false, so the detector
    // never reports the armed action as done, however many frames go by.
    out.push_back({"face-action", "blink" + t, verifyFlow(theme), [](UiTestBed& b) {
                     actionFraming(b, FaceFacts(), platform::Duration(2200));
                   }});
    out.push_back({"face-action", "no-face-alert" + t, verifyFlow(theme), [](UiTestBed& b) {
                     actionFraming(b, FaceFacts(), platform::Duration(2000));
                     // The face is there first, for 61 frames, and then gone for 13; setFace
                     // changes only that one fact and leaves the light and pupils as they were.
                     actionBed().script->setFace(false);
                     actionFrames(b, platform::Duration(400));
                   }});
    out.push_back({"face-action", "camera-alert" + t, verifyFlow(theme), [](UiTestBed& b) {
                     showActionScreen(b, false, FaceFacts());
                     platform::setCaptureSystem(nullptr);
                   }});
  }
  return out;
}

std::vector<ScreenState> faceScreenStates() {
  return {
      {"face-basic", "dark", verifyFlow(1), [](UiTestBed& b) { useBed(b); }},
      {"face-basic", "light", verifyFlow(0), [](UiTestBed& b) { useBed(b); }},
      {"face-alert", "retry", verifyFlow(1),
       [](UiTestBed& b) { showAlert(b, {"不试了", "再试一次"}, "本次验证未通过，是否再试一次？"); }},
      {"face-alert", "permission", verifyFlow(0),
       [](UiTestBed& b) {
         showAlert(b, {"取消", "设置"}, "请在设置中允许访问相机和麦克风，以便完成人脸验证。若已允许，请返回重试。");
       }},
      {"face-alert", "no-buttons", verifyFlow(1), [](UiTestBed& b) { showAlert(b, {}, "正在处理"); }},
      {"face-kalaok", "waiting", verifyFlow(1), [](UiTestBed& b) { showPrompter(b, [](UiTestBed&, auto&) {}); }},
      {"face-kalaok", "sweep", verifyFlow(1),
       [](UiTestBed& b) {
         showPrompter(b, [](UiTestBed& bed, NQFaceKalaokViewController& p) {
           p.startKalaok();
           bed.advance(std::chrono::milliseconds(1750));
         });
       }},
      {"face-kalaok", "digits", verifyFlow(0),
       [](UiTestBed& b) {
         showPrompter(b, [](UiTestBed& bed, NQFaceKalaokViewController& p) {
           p.startKalaok();
           bed.advance(std::chrono::milliseconds(3600));
           p.changeToCaptureVideoState();
           // 1600 is 300 + 1200 + 100, the same sum that reading in the digit screen's states uses
           // for two digits; the 3600 before it lets the sweep run out first.
           bed.advance(std::chrono::milliseconds(1600));
         });
       }},
      {"face-preview", "eye-and-tip", verifyFlow(1), [](UiTestBed& b) { showPreviewViews(b); }},
  };
}

// Runs during static initialisation, so linking this code in is enough to register the three
// lists; the constant exists only to trigger that, hence maybe_unused.
[[maybe_unused]] const bool kFaceStatesRegistered = [] {
  registerScreenStates(faceScreenStates());
  registerScreenStates(pageStates());
  registerScreenStates(actionStates());
  return true;
}();

}  // namespace

}  // namespace mvs::test
