// The face verification package's base screen and custom alert in both themes, for the screen
// renderer. The package reads its environment globally, so each state points it at its bed.

#include "face_verification/NQFaceCustomAlertView.h"
#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceThemeManager.h"
#include "testsupport/face_verification/scripted_verify_screen.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {

namespace {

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

std::vector<ScreenState> states() {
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
  };
}

[[maybe_unused]] const bool kRegistered = [] {
  registerScreenStates(states());
  return true;
}();

}  // namespace

}  // namespace mvs::test
