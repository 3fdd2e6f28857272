/*
 * Carries the behaviour the verification screens share, from set-up to handing the result back.
 * Loading a screen runs its set-up steps in a fixed order, with the flow machine supplied by the
 * subclass. Before a verification starts, the network is checked first and then the permissions,
 * and the outcome goes to one of two blocks. At the end the alert is closed and the result record
 * goes to the delegate on the screen's own loop. The navigation controller styles its bar from the
 * theme and reports once when its screens are gone.
 */
#include "face_verification/NQFaceBasicController.h"

#include <algorithm>

#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFacePermissionUtils.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/ui/ui_host.h"

namespace mvs {

int NQFaceBaseViewController::preferredStatusBarStyle() const {
  return NQFaceThemeManager::sharedManager().statusBarStyle();
}

NQFaceBasicController::NQFaceBasicController(std::weak_ptr<NQFaceVerifyViewControllerDelegate> d)
    : delegate(std::move(d)), loop_(NQFaceEnvironment::shared().resolvedMainLoop().link()) {}

NQFaceBasicController::~NQFaceBasicController() {
  background_.remove();
}

platform::PromptPlayer& NQFaceBasicController::audioManager() {
  // Made from the sound sink in force at the first call; a sink changed later is not picked up by
  // this screen.
  if (!audioManager_) {
    auto& env = NQFaceEnvironment::shared();
    audioManager_ = std::make_unique<platform::PromptPlayer>(env.resolvedSoundSink(), loop());
  }
  return *audioManager_;
}

void NQFaceBasicController::viewDidLoad() {
  NQFaceBaseViewController::viewDidLoad();
  setupUI();
  setupNavigationItem();
  // The flow machine's set-up comes before the notifications, so a background notice cannot reach
  // a subclass whose machine step has not run.
  setupBaseStateMachine();
  setupNotifications();
}

void NQFaceBasicController::setupUI() {
  title = "人脸验证";
  auto screen = NQFaceEnvironment::shared().resolvedDeviceInfo().screen();
  // Only the size is replaced, the origin stays: a screen reported as 800 by 600 gives a view 600
  // wide and 800 high.
  const auto& frame = view().frame();
  // Portrait whatever way the device is held.
  view().setFrame({frame.x, frame.y, std::min(screen.width, screen.height), std::max(screen.width, screen.height)});
  view().backgroundColor = NQFaceThemeManager::sharedManager().vcBgColor();
}

void NQFaceBasicController::setupNavigationItem() {
  std::string back = NQFaceThemeManager::sharedManager().imagePathWithImageName("backbutton.png");
  // The button belongs to this controller, so a strong reference in its action would form a cycle
  // and keep the screen alive.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  leftBarButtonItem = NQFaceUIBarButtonItemWithImage(back, back, [weak] {
    if (auto self = std::static_pointer_cast<NQFaceBasicController>(weak.lock())) self->leftBarButtonItemDidClick();
  });
}

void NQFaceBasicController::setupNotifications() {
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  // Dropping the earlier observation first keeps a repeated call from leaving two handlers.
  background_.remove();
  auto& centre = NQFaceEnvironment::shared().resolvedNotifications();
  background_ = centre.observe(ui::kApplicationDidEnterBackgroundNotification, [weak](auto&, auto&) {
    if (auto self = std::static_pointer_cast<NQFaceBasicController>(weak.lock())) self->applicationDidEnterBackground();
  });
}

void NQFaceBasicController::viewWillDisappear(bool animated) {
  NQFaceBaseViewController::viewWillDisappear(animated);
  closeAlert();
}

void NQFaceBasicController::closeAlert() {
  if (!currentAlertView) return;
  // The member is emptied before the close, so a call that comes back here during it finds no
  // alert and returns.
  auto alert = std::move(currentAlertView);
  currentAlertView = nullptr;
  alert->close();
}

void NQFaceBasicController::checkNetworkStatusAndPermission(long type, std::function<void()> successBlock,
                                                            std::function<void(long)> failureBlock) {
  if (type != 0 && type != 1) return;
  auto status = NQFaceEnvironment::shared().resolvedReachability().currentStatus();
  bool twoG = status.kind == platform::NetworkKind::Cellular &&
              (status.radio == platform::RadioTechnology::Gprs || status.radio == platform::RadioTechnology::Edge);
  if (status.kind == platform::NetworkKind::NotReachable || twoG) {
    // Runs before this method returns, unlike the permission answer, which may come later.
    if (failureBlock) failureBlock(kNoNetwork);
    return;
  }
  // The blocks are captured by copy because the answer may outlive this call. A refusal for type 1
  // does not tell which of the two devices was refused.
  auto answer = [type, successBlock, failureBlock](long, bool granted) {
    if (granted) {
      if (successBlock) successBlock();
    } else if (failureBlock) {
      failureBlock(type == 0 ? kCameraRefused : kCameraOrMicrophoneRefused);
    }
  };
  if (type == 0) {
    NQFacePermissionUtils::requestVideoPermission(answer);
  } else {
    NQFacePermissionUtils::requestAudioAndVideoPermission(answer);
  }
}

void NQFaceBasicController::nqFaceVerifyViewControllerNeedToDismiss() {
  auto& loop = this->loop();
  auto self = std::static_pointer_cast<NQFaceBasicController>(shared_from_this());
  // The strong reference keeps the screen and its record alive until the block has run; the record
  // is read then, not now.
  auto handBack = [self] {
    self->closeAlert();
    if (auto d = self->delegate.lock()) d->viewControllerDidDismissOut(self->resultDataModel);
  };
  if (loop.isLoopThread()) {
    handBack();
  } else {
    loop.post(handBack);
  }
}

NQFaceBasicNavigationController::NQFaceBasicNavigationController(std::shared_ptr<ui::ViewController> root)
    : ui::NavigationController(std::move(root)) {}

NQFaceBasicNavigationController::~NQFaceBasicNavigationController() { leftScreen(); }

void NQFaceBasicNavigationController::viewDidDisappear(bool animated) {
  ui::NavigationController::viewDidDisappear(animated);
  const bool onScreen = presentingViewController() || presentedViewController() ||
                        (isViewLoaded() && view().window());
  if (!onScreen) leftScreen();
}

void NQFaceBasicNavigationController::leftScreen() {
  // Taken out before the call, so neither the handler itself nor the destructor after a dismissal
  // can trigger it twice.
  auto heard = std::move(onLeftScreen);
  onLeftScreen = nullptr;
  if (heard) heard(*this);
}

void NQFaceBasicNavigationController::loadView() {
  ui::NavigationController::loadView();
  styleBar();
}

void NQFaceBasicNavigationController::styleBar() {
  auto& bar = navigationBar();
  auto& theme = NQFaceThemeManager::sharedManager();
  bar.translucent = true;
  // The bar takes the theme's background (clear in the dark theme, so the screen shows through).
  bar.barTintColor = theme.navBarBgColor();
  bar.titleColor = theme.navTitleColor();
}

void NQFaceBasicNavigationController::pushViewController(std::shared_ptr<ui::ViewController> vc, bool animated,
                                                         Completion completion) {
  // Styled again at each push, so a theme changed since the last one takes effect.
  styleBar();
  if (vc) vc->hidesBackButton = true;
  ui::NavigationController::pushViewController(std::move(vc), animated, std::move(completion));
}

}  // namespace mvs
