// The liveness screen: the camera under a face-frame mask, a title bar with a back button, the
// action instruction and hint, a small detection animation and the result panel. It turns the
// user's buttons and the caller's upload answers into one final report, made once the screen
// has gone. A full-screen screen of the host's over it ends nothing: the camera runs on, a check
// under way holds and starts again when the screen is back; only the screen's leaving its
// presenter or its window, whoever takes it, ends the check.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "liveness/FaceCheckView.h"
#include "liveness/MV_LivingCheckViewModel.h"
#include "platform/main_loop.h"
#include "platform/ui/view_controller.h"

namespace mvs {

using FaceLiveSuccessHandler =
    std::function<void(const std::optional<std::string>& base64Image, const std::optional<std::string>& videoUrl,
                       std::function<void()> success, std::function<void(long code, const std::string& message)> failure)>;

class MV_LivingCheckViewController : public ui::ViewController, public MV_LivingCheckViewModelProtocol {
 public:
  static constexpr long kCancelledCode = 22001;
  static constexpr const char* kCancelledMessage = "用户取消活体检测";
  static constexpr long kRefusedCode = 22003;
  static constexpr const char* kRefusedMessage = "用户拒绝授权";

  struct Metrics {
    double width = 375, height = 667;  // the shorter and the longer side, points
    double topBarHeight = 64;
    double bottomSafeHeight = 0;
    bool isIphoneX = false;
    std::optional<ui::Size> maskImage;     // faceframewhite@2x in points; none when missing
    std::optional<ui::Size> detectImage;   // nqcf_face_detect_0 in points
    ui::Size titleText, faceText;          // the two labels' fitted sizes
    static Metrics current();
  };
  struct Layout {
    ui::Rect titleBar, titleLabel, backButton, mask, faceLabel, statusLabel, animateIMG, faceCheckView;
    std::optional<ui::Rect> whiteBand;
  };
  static Layout layout(const Metrics& m);

  // `env` resolved.
  static std::shared_ptr<MV_LivingCheckViewController> create(const LivenessEnvironment& env);

  FaceLiveSuccessHandler faceLiveSuccessHandler;
  std::function<void()> successCompleteHandler;
  std::function<void(long code, const std::string& message)> failureCompleteHandler;

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;

  void backClick() override;
  void clickConfirm();
  void clickAgain();

  ui::Label* statusLabel() override { return statusLabel_.get(); }
  ui::ImageView* animateIMG() override { return animateIMG_.get(); }
  ui::ImageView* maskImageView() override { return maskImageView_.get(); }
  void viewModelFaceCheckNetWorkHandler(const std::optional<std::string>& base64Image,
                                        const std::optional<std::string>& videoUrl) override;

  const std::shared_ptr<MV_LivingCheckViewModel>& viewModel() const { return viewModel_; }
  const std::shared_ptr<FaceCheckView>& faceCheckView() const { return faceCheckView_; }
  ui::Label* faceLabel() { return faceLabel_.get(); }
  const char* kind() const override { return "MV_LivingCheckViewController"; }

 private:
  explicit MV_LivingCheckViewController(const LivenessEnvironment& env);
  void configureSubviews();
  // Dismisses the screen once (further requests meet the dismissal under way), then makes the
  // screen's one final report.
  void leave(std::function<void(MV_LivingCheckViewController&)> report);
  // Presented, or in a window: where the screen was put, covered or not.
  bool onShow();
  // Ends the check once the screen has been taken away, whatever took it.
  void watchDismissals();
  // Taken away by the host: ends as the user's cancel, once; as passed once the check has.
  void takenAway();
  // Stops the camera, the detection and the prompts, once.
  void tearDown();
  platform::Duration now() const;

  // The screen may hear it has gone after its loop and its screen host have (a host torn down
  // before it).
  std::shared_ptr<platform::LoopLink> loop_;
  ui::WeakHost uiHost_;
  std::shared_ptr<ui::ImageView> maskImageView_;
  std::shared_ptr<ui::Label> statusLabel_, faceLabel_;
  std::shared_ptr<ui::ImageView> animateIMG_;
  std::shared_ptr<FaceCheckView> faceCheckView_;
  std::shared_ptr<MV_LivingCheckViewModel> viewModel_;
  bool leaving_ = false;
  bool reported_ = false;
  bool appeared_ = false;
  bool tornDown_ = false;
  bool passed_ = false;  // the success panel is up: the check's outcome is reached
};

}  // namespace mvs
