/*
 * Builds and arranges the panel that reports on the upload: a picture, a line of text and up to
 * two buttons on a white ground. The constructor makes the child views once; showAnimation,
 * showSuccess and showFailure then switch text, picture and button visibility, and each ends in
 * layoutSubviews. That last call matters because layout measures the current picture and text, so
 * frames computed before the switch would be stale.
 */
#include "liveness/FaceCheckView.h"

#include <algorithm>

#include "liveness/MERQ_FaceUtils.h"

namespace mvs {
namespace {
const ui::Color kBlue = ui::Color::rgb(0x007EFF);
const ui::Color kGrey{0.5, 0.5, 0.5, 1};  // the platform's standard grey text

// A filled button is blue with a white title, an outlined one white with a blue title; both have a
// blue border. The corner radius is set after configureButtonStyle, which sets 2 itself and would
// overwrite an earlier 4.
std::shared_ptr<ui::Button> panelButton(const std::string& id, const std::string& title, bool outline) {
  auto b = std::make_shared<ui::Button>();
  b->id = id;
  MERQ_FaceUtils::configureButtonStyle(*b, title, MERQ_FaceUtils::lightFont(16).font(),
                                       outline ? kBlue : ui::Color::white(), outline ? ui::Color::white() : kBlue,
                                       kBlue, {}, false);
  b->cornerRadius = 4;
  b->clipsToBounds = true;
  return b;
}
}  // namespace

// A view with neither a still nor frames counts as 0 by 0, so layout then puts the label 15 below
// the picture's centre.
ui::Size naturalSize(const ui::ImageView& view) {
  const auto& frames = view.animationImages.get();
  ui::ImagePtr image = view.image ? view.image.get() : frames.empty() ? nullptr : frames.front();
  return image ? ui::Size{image->pointWidth(), image->pointHeight()} : ui::Size{0, 0};
}

FaceCheckView::FaceCheckView(ui::Rect frame) : View(frame) {
  id = "faceCheckView";
  backView = std::make_shared<ui::View>();
  backView->backgroundColor = ui::Color::white();
  animtionImage = std::make_shared<ui::ImageView>();
  animtionImage->id = "faceCheckView.image";
  checkLabel = std::make_shared<ui::Label>();
  checkLabel->id = "faceCheckView.label";
  MERQ_FaceUtils::configureLabelStyle(*checkLabel, std::string(), MERQ_FaceUtils::lightFont(16).font(), kGrey,
                                      ui::TextAlignment::Center);
  checkLabel->numberOfLines = 0;
  confirmBtn = panelButton("faceCheckView.confirm", "完成验证", false);
  againBtn = panelButton("faceCheckView.again", "再试一次", false);
  cancelBtn = panelButton("faceCheckView.cancel", "不试了", true);
  // backView goes in first so that the other views lie over it.
  for (const std::shared_ptr<ui::View>& v : std::vector<std::shared_ptr<ui::View>>{
           backView, animtionImage, checkLabel, confirmBtn, againBtn, cancelBtn}) {
    addSubview(v);
  }
}

std::vector<ui::ImagePtr> FaceCheckView::images() {
  std::vector<ui::ImagePtr> out;
  for (int i = 0; i < 12; ++i) {
    // A frame missing from the bundle is skipped, so the list may be shorter or even empty.
    if (auto img = MERQ_FaceUtils::pngNamed("white_upload_" + std::to_string(i), "white")) out.push_back(img);
  }
  return out;
}

void FaceCheckView::showAnimation(platform::Duration now) {
  confirmBtn->hidden = true;
  againBtn->hidden = true;
  cancelBtn->hidden = true;
  checkLabel->text = "身份验证中";
  // A still left by showFailure would win over the frames in naturalSize, so it is cleared before
  // they are set.
  animtionImage->image = nullptr;
  animtionImage->animationImages = images();
  animtionImage->animationDuration = kUploadCycle;
  animtionImage->startAnimating(now);
  layoutSubviews();
}

void FaceCheckView::showSuccess() {
  checkLabel->text = "验证成功";
  confirmBtn->hidden = false;
  confirmBtn->setTitle("完成验证");
  againBtn->hidden = true;
  cancelBtn->hidden = true;
  animtionImage->image = MERQ_FaceUtils::pngNamed("upload_succeed@2x", "lightness");
  layoutSubviews();
}

void FaceCheckView::showFailure(const std::string& message) {
  checkLabel->text = message;
  confirmBtn->hidden = true;
  againBtn->hidden = false;
  cancelBtn->hidden = false;
  animtionImage->image = MERQ_FaceUtils::pngNamed("upload_failed@2x", "lightness");
  layoutSubviews();
}

FaceCheckView::Layout FaceCheckView::layout(ui::Size size) const {
  Layout l;
  l.backView = {0, 0, size.width, size.height};
  ui::Size img = naturalSize(*animtionImage);
  // The picture's centre sits 80 above the panel's and the rest stacks downwards. In a 375 by 667
  // panel with a 100 by 100 picture and a 20 high label, the picture starts at y 203.5, the label
  // at 318.5, confirm at 353.5 and cancel at 408.5.
  double cx = size.width / 2, cy = size.height / 2 - 80;
  l.animtionImage = {cx - img.width / 2, cy - img.height / 2, img.width, img.height};
  // A message longer than the panel is wide wraps rather than running off the screen.
  ui::Size text = checkLabel->sizeThatFits(std::max(0.0, size.width - 30));
  l.checkLabel = {cx - text.width / 2, l.animtionImage.y + img.height + 15, text.width, text.height};
  double buttonsTop = l.checkLabel.y + l.checkLabel.height + 15;
  l.confirmBtn = {cx - 70, buttonsTop, 140, 40};
  // Again and confirm can share one place because none of the three looks shows both.
  l.againBtn = l.confirmBtn;
  l.cancelBtn = {cx - 70, buttonsTop + 40 + 15, 140, 40};
  return l;
}

void FaceCheckView::layoutSubviews() {
  Layout l = layout({bounds().width, bounds().height});
  backView->setFrame(l.backView);
  animtionImage->setFrame(l.animtionImage);
  checkLabel->setFrame(l.checkLabel);
  confirmBtn->setFrame(l.confirmBtn);
  againBtn->setFrame(l.againBtn);
  cancelBtn->setFrame(l.cancelBtn);
}

}  // namespace mvs
