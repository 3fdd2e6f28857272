// The base of the package's screens: portrait only, themed status bar; the verify screens' base
// with its set-up order, settings from the entry service, flow machine, result record, alert,
// the network and permission check that starts a verification, and the hand-back of the
// result; and the navigation controller that gives the bar its look.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "face_verification/NQFaceCustomAlertView.h"
#include "face_verification/NQFaceDataResultModel.h"
#include "face_verification/NQFaceProgressOptionProtocol.h"
#include "face_verification/NQFaceStateManager.h"
#include "platform/image/image.h"
#include "platform/main_loop.h"
#include "platform/media/prompt_player.h"
#include "platform/notification_center.h"
#include "platform/ui/view_controller.h"

namespace mvs {

class NQFaceBaseViewController : public ui::ViewController {
 public:
  bool shouldAutorotate() const override { return false; }
  unsigned supportedInterfaceOrientations() const override { return ui::kOrientationMaskPortrait; }
  ui::InterfaceOrientation preferredInterfaceOrientationForPresentation() const override {
    return ui::InterfaceOrientation::Portrait;
  }
  // 0 dark text, 1 light content: the theme's.
  virtual int preferredStatusBarStyle() const;
};

class NQFaceBasicController : public NQFaceBaseViewController,
                              public NQFaceCustomAlertViewDelegate,
                              public NQFaceProgressOptionProtocol {
 public:
  // Reasons of a failed check: no usable network; camera refused (type 0); camera or
  // microphone refused (type 1).
  enum CheckFailure : long { kNoNetwork = 0, kCameraRefused = 1, kCameraOrMicrophoneRefused = 2 };

  explicit NQFaceBasicController(std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate);
  ~NQFaceBasicController() override;

  std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate;
  bool isShownSuccessPage = true;
  bool isShownFailurePage = true;
  bool isUsingSourceImage = false;
  bool isUsingHDImage = true;
  std::optional<platform::Image> sourceImage;
  std::unique_ptr<NQFaceStateManager> stateManager;
  NQFaceDataResultModel resultDataModel;
  std::shared_ptr<NQFaceCustomAlertView> currentAlertView;
  // The player for short prompts, made on first use.
  platform::PromptPlayer& audioManager();

  void viewDidLoad() override;
  void viewWillDisappear(bool animated) override;

  // Type 0 checks the camera, type 1 camera and microphone; other types do nothing. Without a
  // network, or on a 2G-class one, fails at once before asking anything.
  void checkNetworkStatusAndPermission(long type, std::function<void()> successBlock,
                                       std::function<void(long reason)> failureBlock);
  // Closes the alert and gives the result record to the delegate; from any thread.
  void nqFaceVerifyViewControllerNeedToDismiss();
  // The loop the screen was made on, reached through its link: what the screen and its parts
  // post or set once that loop has gone reaches nothing, nor another loop the host names later.
  platform::MainLoop& loop() const { return loop_; }

  // What each verify screen provides.
  virtual void enterPreFaceVerifyView() = 0;
  virtual void setupBaseStateMachine() = 0;
  virtual void leftBarButtonItemDidClick() = 0;
  virtual void applicationDidEnterBackground() = 0;
  void progressViewUserChooseCancel(ui::ViewController& progressViewController) override = 0;
  void progressViewControllerDidStartProgress(ui::ViewController& progressViewController) override = 0;

 protected:
  virtual void setupUI();
  virtual void setupNavigationItem();
  virtual void setupNotifications();

 private:
  void closeAlert();
  mutable platform::LinkedLoop loop_;
  std::unique_ptr<platform::PromptPlayer> audioManager_;
  // The screen may outlive the centre (a host's own, let go before the root it keeps).
  platform::NotificationCenter::Observation background_;
};

class NQFaceBasicNavigationController : public ui::NavigationController {
 public:
  explicit NQFaceBasicNavigationController(std::shared_ptr<ui::ViewController> root);
  ~NQFaceBasicNavigationController() override;
  // Heard once, when the screens have left the screen for good whoever took them away: a
  // dismissal, or their release without one; with their stack still whole. Being covered by a
  // screen they present does not count.
  std::function<void(NQFaceBasicNavigationController&)> onLeftScreen;
  void viewDidDisappear(bool animated) override;
  // Styles the bar, then pushes.
  void pushViewController(std::shared_ptr<ui::ViewController> vc, bool animated, Completion completion = {});
  ui::ViewController* childViewControllerForStatusBarStyle() const { return topViewController(); }
  bool shouldAutorotate() const override { return false; }
  unsigned supportedInterfaceOrientations() const override { return ui::kOrientationMaskPortrait; }
  ui::InterfaceOrientation preferredInterfaceOrientationForPresentation() const override {
    return ui::InterfaceOrientation::Portrait;
  }
  void loadView() override;

 private:
  void styleBar();
  void leftScreen();
};

}  // namespace mvs
