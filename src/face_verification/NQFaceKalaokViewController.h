// The overlay that leads the user through reading four digits aloud: a karaoke sweep of
// "准备读..." that ends by asking for the recording, then the digits revealed one by one,
// 1.2 s apart, after which the recording is to stop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "face_verification/NQFaceReadLipView.h"
#include "platform/ui/controls.h"
#include "platform/ui/repeating_timer.h"
#include "platform/ui/view_controller.h"

namespace mvs {

class NQFaceKalaokViewController;

class NQFaceKalaokViewControllerDelegate {
 public:
  virtual ~NQFaceKalaokViewControllerDelegate() = default;
  virtual void kalaokViewControllerDidStopKalaokWith(NQFaceKalaokViewController& controller,
                                                     const std::optional<std::string>& readLips) = 0;
  virtual void kalaokViewControllerDidStopUpdateNumberWith(NQFaceKalaokViewController& controller, float terminaTime) = 0;
};

class NQFaceKalaokViewController : public ui::ViewController {
 public:
  static std::shared_ptr<NQFaceKalaokViewController> create();

  std::weak_ptr<NQFaceKalaokViewControllerDelegate> delegate;
  std::optional<std::string> readLips;
  bool isKalaokFinished() const { return isKalaokFinished_; }

  std::shared_ptr<ui::Label> guideWord;
  std::shared_ptr<NQFaceReadLipView> srcView;
  std::shared_ptr<ui::Label> numberImage;
  std::shared_ptr<ui::Label> tipsLabel;
  std::shared_ptr<ui::ImageView> aniMaik;
  std::shared_ptr<ui::Label> kalaOkLabel;
  std::shared_ptr<ui::Label> kalaOkRedLabel;
  std::shared_ptr<ui::ImageView> maskImage;

  // The view starts with the main screen's size, which the layout reads.
  void loadView() override;
  void viewDidLoad() override;
  void initState();
  void setReadLips(std::optional<std::string> digits) { readLips = std::move(digits); }
  void startKalaok();
  void stopKalaok();
  void changeToCaptureVideoState();
  void changeLabelState(float countdown);
  void startTimer();
  void stopTimer();
  void updateState();
  float terminaTime() const { return terminaTime_; }
  bool timerRunning() const { return timer_ != nullptr; }

  unsigned supportedInterfaceOrientations() const override { return ui::kOrientationMaskPortrait; }
  ui::InterfaceOrientation preferredInterfaceOrientationForPresentation() const override {
    return ui::InterfaceOrientation::Portrait;
  }
  const char* kind() const override { return "NQFaceKalaokViewController"; }

 private:
  NQFaceKalaokViewController() = default;
  void initUI();

  bool isKalaokFinished_ = false;
  // Single precision on purpose: 4.8 − 1.2 × k stays a little above each step, so each tick
  // lands on its digit; in double precision the third tick would skip one.
  float terminaTime_ = 0;
  std::shared_ptr<ui::RepeatingTimer> timer_;
  std::weak_ptr<NQFaceKalaokViewController> weakSelf_;
  uint64_t sweep_ = 0;  // bumped when a sweep's animation is removed
};

}  // namespace mvs
