/*
 * Builds the overlay drawn over a camera picture: layout() works out the rectangles from the view
 * size and screen width, and the constructor turns them into subviews. The adding order sets the
 * stacking, so the shutter and both text strips come after the mask and are not dimmed by it.
 * Later recolouring goes through setThemeColor().
 */
#include "idcard_camera/mv_id_camera_view.h"

#include <cmath>

#include "idcard_camera/mv_idcard_utils.h"

namespace mvs {

const ui::Color MV_IDCameraView::kThemeRed = ui::Color::rgb(0xD61400);
const ui::Color MV_IDCameraView::kOrange = ui::Color::rgb(0xFF7F00);
const ui::Color MV_IDCameraView::kSuccessGreen = ui::Color::rgb(0x5FB336);

MV_IDCameraLayout MV_IDCameraView::layout(ui::Size size, double kScreenWidth) {
  MV_IDCameraLayout l;
  const double s = kScreenWidth / 375;
  l.scale = s;
  const double gw = 262 * s, gh = 413 * s;
  l.guide = {size.width * 0.5 - gw / 2, size.height * 0.5 - gh / 2, gw, gh};
  l.shutter = {size.width / 2 - 40, l.guide.maxY() + 30, 80, 80};
  const double strip = 33.5 * s;
  const double midY = l.guide.y + gh / 2;
  // Centred beside the guide; after the turn each strip's inner edge lies on the guide's edge.
  l.title = {l.guide.maxX() + strip / 2 - 230 * s / 2, midY - strip / 2, 230 * s, strip};
  // Laid out flat and turned about its centre later, so the rectangle may start outside the view.
  // In a 375 × 812 view at scale 1, x = 56.5 - 16.75 - 206.5 = -166.75; the centre is at 39.75,
  // and after the turn the strip covers x from 23 to 56.5, the guide's left edge.
  l.tips = {l.guide.x - strip / 2 - gh / 2, midY - strip / 2, gh, strip};
  l.closeButton = {size.width - 36 * s, 34 * s, 20, 20};
  return l;
}

ui::ImagePtr MV_IDCameraView::fitted(ui::ImagePtr image, double side) {
  if (!image || side <= 0 || image->pointWidth() <= side) return image;
  // Raising the scale shrinks the size in points and leaves the pixels alone: 198 points at scale
  // 1 with a side of 80 gives scale 2.475, hence 80 points.
  return ui::makeImage(image->withScale(image->scale() * image->pointWidth() / side));
}

MV_IDCameraView::MV_IDCameraView(ui::Rect frame, double kScreenWidth) : View(frame) {
  backgroundColor = ui::Color::clear();
  const MV_IDCameraLayout l = layout({frame.width, frame.height}, kScreenWidth);

  guideView = std::make_shared<ui::View>(l.guide);
  guideView->id = "idcard.guide";
  guideView->userInteractionEnabled = false;
  addSubview(guideView);
  scanRect = l.guide;

  border = std::make_shared<ui::ShapeView>(ui::Rect{0, 0, l.guide.width, l.guide.height});
  border->id = "idcard.border";
  border->figures = {ui::roundedRectFigure({0, 0, l.guide.width, l.guide.height}, kCornerRadius)};
  border->stroke = ui::Stroke{kThemeRed, 1.5, {6, 6}};
  guideView->addSubview(border);

  mask = std::make_shared<ui::ShapeView>(bounds());
  mask->id = "idcard.mask";
  mask->figures = {ui::Figure{ui::Figure::Rectangle, bounds(), 0, {}}, ui::roundedRectFigure(l.guide, kCornerRadius)};
  // A point inside the guide lies in both figures, an even count, and stays clear; elsewhere in
  // the view the count is one and the dimming fills it.
  mask->fillRule = ui::FillRule::EvenOdd;
  mask->fillColor = ui::Color::black(0.6);
  addSubview(mask);

  shutterButton = std::make_shared<ui::Button>(l.shutter);
  shutterButton->id = "idcard.shutter";
  shutterButton->setImage(fitted(MV_idCard_Utils::cameraButtonImage(), l.shutter.width));
  addSubview(shutterButton);

  titleLabel = std::make_shared<ui::Label>(l.title);
  titleLabel->id = "idcard.title";
  titleLabel->font = MV_idCard_Utils::regularFont(17);
  titleLabel->textColor = ui::Color::white();
  titleLabel->alignment = ui::TextAlignment::Center;
  titleLabel->text = "提示文字";
  titleLabel->backgroundColor = kThemeRed.withAlpha(0.7);
  titleLabel->setRotation(M_PI / 2);
  addSubview(titleLabel);

  idCardBackTips = std::make_shared<ui::Label>(l.tips);
  idCardBackTips->id = "idcard.tips";
  idCardBackTips->font = MV_idCard_Utils::regularFont(15);
  idCardBackTips->textColor = ui::Color::white();
  idCardBackTips->text = "请将身份证国徽面四周贴近边框";
  idCardBackTips->alignment = ui::TextAlignment::Center;
  idCardBackTips->setAlpha(0);
  idCardBackTips->setRotation(M_PI / 2);
  addSubview(idCardBackTips);
}

void MV_IDCameraView::setThemeColor(const ui::Color& color) {
  titleLabel->backgroundColor = color.withAlpha(0.7);
  // Starting from the current stroke keeps its width and dashes, so that just the colour changes.
  ui::Stroke stroke = border->stroke.get().value_or(ui::Stroke{});
  stroke.color = color;
  border->stroke = stroke;
}

}  // namespace mvs
