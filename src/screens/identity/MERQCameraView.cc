/*
 * Computes the overlay's geometry from the screen metrics and builds its views from it, back to
 * front: mask, card outline, shutter, title and tip. The card rectangle drives the rest, since the
 * cut-out, the outline and the text positions derive from it, and it is kept as scanRect_ for
 * cropping the picture. Touches on the shutter go out through the delegate, and setFrameColor
 * later recolours the outline and title together.
 */
#include "screens/identity/MERQCameraView.h"

#include <numbers>

#include "core/MERQSignManager.h"
#include "core/UserUtils.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/base/colors.h"

namespace mvs {

MERQCameraView::Layout MERQCameraView::layout(const platform::ScreenMetrics& screen) {
  Layout l;
  const double w = suitW(screen, 262), h = w * 413 / 262;
  l.card = {(screen.width - w) / 2, (screen.height - h) / 2, w, h};
  const double cy = l.card.y + h / 2, band = suitW(screen, 33.5), gap = suitW(screen, 16.75);
  const double titleLength = suitH(screen, 230), tipLength = suitH(screen, 413);
  // Length runs along x here because the quarter turn about the centre swaps the sides. If suitW
  // returned its input on a screen 375 wide, the card would end at 318.5 and the turned title
  // would cover 318.5 to 352, just outside it, while the tip would cover 285 to 318.5, just
  // inside.
  l.title = {l.card.maxX() + gap - titleLength / 2, cy - band / 2, titleLength, band};
  l.tip = {l.card.maxX() - gap - tipLength / 2, cy - band / 2, tipLength, band};
  l.shutter = {(screen.width - 80) / 2, l.card.maxY() + 30, 80, 80};
  l.close = {suitW(screen, 16), suitH(screen, 34) + (isIphoneX(screen) ? suitH(screen, 20) : 0), 40, 40};
  l.titleFontSize = adjustFont(screen, 17);
  l.tipFontSize = adjustFont(screen, 15);
  return l;
}

MERQCameraView::MERQCameraView(const platform::ScreenMetrics& screen, const std::string& title)
    : View({0, 0, screen.width, screen.height}) {
  id = "camera.overlay";
  backgroundColor = ui::Color::clear();
  Layout l = layout(screen);
  scanRect_ = l.card;
  const ui::Color theme = toUiColor(MERQSignManager::shareInstance().themeColor());

  mask = std::make_shared<ui::ShapeView>(bounds());
  mask->id = "camera.mask";
  // Under the even-odd rule a point in the card lies in both figures and stays unfilled, while the
  // surround lies in one and is dimmed.
  mask->figures = {ui::Figure{ui::Figure::Rectangle, bounds(), 0, {}}, ui::roundedRectFigure(l.card, kCornerRadius)};
  mask->fillRule = ui::FillRule::EvenOdd;
  mask->fillColor = ui::Color::black(kMaskAlpha);
  addSubview(mask);

  auto cardFrame = std::make_shared<ui::View>(l.card);
  cardFrame->id = "camera.card";
  cardFrame->userInteractionEnabled = false;
  addSubview(cardFrame);
  // A child of cardFrame, so its frame starts at 0,0 rather than at the card's place on the
  // screen.
  border = std::make_shared<ui::ShapeView>(ui::Rect{0, 0, l.card.width, l.card.height});
  border->id = "camera.border";
  border->figures = {ui::roundedRectFigure(border->bounds(), kCornerRadius)};
  border->stroke = ui::Stroke{theme, 1.5, {6, 6}};
  cardFrame->addSubview(border);

  shutterBtn = std::make_shared<ui::Button>(l.shutter);
  shutterBtn->id = "camera.shutter";
  shutterBtn->setImage(MERQBaseViewController::imagesNamedFromCustomBundle("CameraButton.png"));
  // The button lives inside this view, so the view is there whenever it is touched.
  shutterBtn->addAction(ui::ControlEvent::TouchUpInside, [this] {
    // Held weakly because the controller that acts as delegate also owns this view; a strong
    // pointer would keep both alive.
    if (auto d = delegate.lock()) d->didShutter(*this);
  });
  addSubview(shutterBtn);

  titleLab = std::make_shared<ui::Label>(l.title);
  titleLab->id = "camera.title";
  titleLab->text = title;
  titleLab->textColor = ui::Color::white();
  titleLab->alignment = ui::TextAlignment::Center;
  titleLab->font = ui::Font::system(l.titleFontSize);
  titleLab->backgroundColor = theme.withAlpha(kLabelAlpha);
  titleLab->setRotation(std::numbers::pi / 2);
  addSubview(titleLab);

  idCardBackTipsLab = std::make_shared<ui::Label>(l.tip);
  idCardBackTipsLab->id = "camera.tip";
  idCardBackTipsLab->text = kDefaultTip;
  idCardBackTipsLab->textColor = ui::Color::white();
  idCardBackTipsLab->alignment = ui::TextAlignment::Center;
  idCardBackTipsLab->font = ui::Font::system(l.tipFontSize);
  idCardBackTipsLab->setRotation(std::numbers::pi / 2);
  // Starts invisible; the controller raises the alpha when the portrait side is misplaced.
  idCardBackTipsLab->setAlpha(0);
  addSubview(idCardBackTipsLab);
}

void MERQCameraView::setFrameColor(const ui::Color& color) {
  // Starts from the current stroke so that the line width and dash pattern survive a colour
  // change.
  ui::Stroke stroke = border->stroke.get().value_or(ui::Stroke{});
  stroke.color = color;
  border->stroke = stroke;
  titleLab->backgroundColor = color.withAlpha(kLabelAlpha);
}

}  // namespace mvs
