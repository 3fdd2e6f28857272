/*
 * Runs the upload screen: viewDidLoad computes the frames and builds the views, and viewDidAppear
 * starts the simulated progress. That progress reports back through the fakeProgress methods: its
 * start is passed to the delegate, running values move the bar, and the finish runs the stored
 * completion. Leaving the screen resets the progress and the bar and takes down an open alert. The
 * delegate, the progress object and the back item reach their targets through weak pointers, so a
 * target that has gone is skipped.
 */
#include "face_verification/NQFaceProgressViewController.h"

#include <algorithm>

#include "face_verification/NQFaceReadLipView.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/ui/text_metrics.h"

namespace mvs {

NQFaceProgressViewController::NQFaceProgressViewController(std::weak_ptr<NQFaceProgressOptionProtocol> d)
    : delegate(std::move(d)) {}

NQFaceProgressViewController::~NQFaceProgressViewController() = default;

// A 414 × 736 screen gives 736 / 667, about 1.10; 320 × 480 gives 480 / 568, about 0.85; a
// 360-wide screen keeps 1. Sides are compared by length, so rotation does not change the result.
float NQFaceProgressViewController::scaleFactor(ui::Size screen) {
  const double shorter = std::min(screen.width, screen.height);
  const float longer = static_cast<float>(std::max(screen.width, screen.height));
  if (shorter == 320) return longer / 568.0f;
  return shorter >= 375 ? longer / 667.0f : 1.0f;
}

// Stacks picture, title and bar downwards, each placed from the one above. The picture's top lies
// one and a half picture heights above the view's middle: in a 667-high view a 100-high picture
// spans 183.5 to 283.5, and at scale 1 the title starts at 303.5. A zero picture size still gives
// usable title and bar frames.
NQFaceProgressLayout NQFaceProgressViewController::layout(ui::Size screen, ui::Size viewSize, ui::Size pictureSize) {
  NQFaceProgressLayout l;
  const float s = scaleFactor(screen);
  l.scale = s;
  const double cx = viewSize.width / 2;
  l.picture = {cx - pictureSize.width / 2, viewSize.height / 2 - pictureSize.height - pictureSize.height / 2,
               pictureSize.width, pictureSize.height};
  l.titleFont = ui::Font::system(18.0f * s);
  const ui::Size text = ui::textMeasurer().measure(kTitleText, l.titleFont, 0, 1);
  l.title = {cx - text.width / 2, l.picture.y + l.picture.height + 20.0f * s, text.width, text.height};
  // The bar is 2 high and set by its centre, so its top lies 20·s + 1 below the title. It takes
  // the width of the measured title text and changes with it.
  const double barCentreY = l.title.y + l.title.height + 20.0f * s + 2;
  l.progressBar = {cx - text.width / 2, barCentreY - 1, text.width, 2};
  return l;
}

void NQFaceProgressViewController::viewDidLoad() {
  NQFaceBaseViewController::viewDidLoad();
  auto& theme = NQFaceThemeManager::sharedManager();
  title = "人脸验证";
  view().backgroundColor = theme.vcBgColor();

  topImageView_ = std::make_shared<NQFaceUploadView>(ui::Rect{});
  ui::ImagePtr picture = topImageView_->bgImageView()->image;
  // The picture has to be loaded before layout, which needs its size; without one the size is
  // zero.
  const ui::Size pictureSize = picture ? ui::Size{picture->pointWidth(), picture->pointHeight()} : ui::Size{};
  const NQFaceProgressLayout l = layout(NQFaceMainScreenSize(), view().bounds().size(), pictureSize);
  topImageView_->id = "uploadPicture";
  topImageView_->setFrame(l.picture);
  view().addSubview(topImageView_);

  titleLabel_ = std::make_shared<ui::Label>(l.title);
  titleLabel_->id = "progressTitle";
  titleLabel_->text = kTitleText;
  titleLabel_->numberOfLines = 1;
  titleLabel_->textColor = theme.progressVCTextColor();
  titleLabel_->alignment = ui::TextAlignment::Center;
  titleLabel_->font = l.titleFont;
  view().addSubview(titleLabel_);

  progressView_ = std::make_shared<ui::ProgressView>(l.progressBar);
  progressView_->id = "progressBar";
  progressView_->setProgress(0);
  view().addSubview(progressView_);

  // shared_from_this needs the controller to be owned by a shared_ptr already, so this cannot move
  // into the constructor.
  auto self = std::static_pointer_cast<NQFaceProgressViewController>(shared_from_this());
  fakeProgress_ = std::make_unique<NQFaceFakeProgress>(std::weak_ptr<NQFaceFakeProgressDelegate>(self));

  const std::string back = theme.imagePathWithImageName("backbutton.png");
  // The controller holds the bar item and the item holds this callback; a strong pointer here
  // would keep the controller alive for ever.
  std::weak_ptr<NQFaceProgressViewController> weak = self;
  leftBarButtonItem = NQFaceUIBarButtonItemWithImage(back, back, [weak] {
    if (auto s = weak.lock()) s->cancelFaceVerify();
  });
  rightBarButtonItem = nullptr;
}

void NQFaceProgressViewController::viewDidAppear(bool animated) {
  NQFaceBaseViewController::viewDidAppear(animated);
  // Starting here, not in viewDidLoad, makes each appearance begin a new run, matching the reset
  // in viewWillDisappear.
  if (fakeProgress_) fakeProgress_->start();
  if (topImageView_) topImageView_->beginToScan();
}

void NQFaceProgressViewController::viewWillDisappear(bool animated) {
  NQFaceBaseViewController::viewWillDisappear(animated);
  if (fakeProgress_) fakeProgress_->reset();
  if (progressView_) progressView_->setProgress(0);
  closeAlert();
}

void NQFaceProgressViewController::setFakeprogressToFinished() {
  if (fakeProgress_) fakeProgress_->finish();
}

void NQFaceProgressViewController::cancelFaceVerify() {
  // A non-null alertView_ means the question is already up, so every path that closes it must go
  // through closeAlert, or the back item would stop responding.
  if (alertView_) return;
  auto self = std::static_pointer_cast<NQFaceProgressViewController>(shared_from_this());
  alertView_ = NQFaceCustomAlertView::create(std::nullopt, std::string("人脸验证"), std::string("要放弃本次人脸验证吗?"),
                                             std::vector<std::string>{"确定", "取消"},
                                             std::weak_ptr<NQFaceCustomAlertViewDelegate>(self));
  alertView_->showToView(viewPointer());
}

void NQFaceProgressViewController::closeAlert() {
  if (!alertView_) return;
  // The member is cleared before close() runs, so a call back into this screen finds no alert,
  // while the local pointer keeps the alert alive until close() has returned.
  auto alert = std::move(alertView_);
  alertView_ = nullptr;
  alert->close();
}

void NQFaceProgressViewController::customDialogButtonTouchUpInside(NQFaceCustomAlertView&, long buttonIndex) {
  // Closed either way, so a confirmation is never left up over a screen nobody ends.
  closeAlert();
  // The index follows the order of the titles given in cancelFaceVerify: 0 is "确定" and gives up, 1
  // is "取消" and lets the upload go on.
  if (buttonIndex == 0) {
    if (auto d = delegate.lock()) d->progressViewUserChooseCancel(*this);
  }
}

void NQFaceProgressViewController::fakeProgressStart() {
  if (auto d = delegate.lock()) d->progressViewControllerDidStartProgress(*this);
}

void NQFaceProgressViewController::fakeProgressRunning(float progress) {
  if (progressView_) progressView_->setProgress(progress);
}

void NQFaceProgressViewController::fakeProgressFinish() {
  // Taken out of the member before it is called, so a second finish runs nothing and the block may
  // itself set a new completion. The explicit null is needed because a moved-from std::function
  // has no guaranteed state.
  auto block = std::move(finishedBlock_);
  finishedBlock_ = nullptr;
  if (block) block();
}

}  // namespace mvs
