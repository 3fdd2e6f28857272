/*
 * Computes the overlay's frames from the screen metrics and applies them to four masks, the window
 * border and the tip. The constructor creates the views and fixes the scan rectangle, but the
 * masks, border and tip get their frames only in layoutSubviews. The scan line gets its starting
 * frame at construction and is moved from outside afterwards.
 */
#include "screens/scanner/MERQQRCodeView.h"

#include <cmath>

#include "core/UserUtils.h"

namespace mvs {

MERQQRCodeView::Layout MERQQRCodeView::layout(const platform::ScreenMetrics& screen) {
  Layout l;
  const double w = screen.width, h = screen.height, side = suitH(screen, 225);
  l.window = {(w - side) / 2, suitH(screen, 156.5), side, side};
  // The four masks meet at the window's edges without overlapping, since two translucent layers
  // would show a darker band. On a screen 400 wide with a side of 225, the window spans x 87.5 to
  // 312.5, leaving 87.5 for each side mask.
  l.topMask = {0, 0, w, l.window.y};
  l.bottomMask = {0, l.window.maxY(), w, h - l.window.maxY()};
  l.leftMask = {0, l.window.y, l.window.x, side};
  l.rightMask = {l.window.maxX(), l.window.y, w - l.window.maxX(), side};
  l.tipFontSize = adjustFont(screen, 15);
  // One line of text, centred: the label runs across the screen.
  l.tip = {0, l.window.maxY() + suitH(screen, 38.5), w, std::ceil(l.tipFontSize * 1.4)};
  l.scanLine = {l.window.x, l.window.y, side, 1};
  return l;
}

MERQQRCodeView::MERQQRCodeView(const platform::ScreenMetrics& screen) : screen_(screen) {
  id = "qr.overlay";
  Layout l = layout(screen);
  scanRect_ = l.window;
  for (int i = 0; i < 4; ++i) {
    masks[i] = std::make_shared<ui::View>();
    masks[i]->backgroundColor = ui::Color::black().withAlpha(kMaskAlpha);
    masks[i]->userInteractionEnabled = false;
    addSubview(masks[i]);
  }
  masks[0]->id = "qr.mask.top";
  masks[1]->id = "qr.mask.bottom";
  masks[2]->id = "qr.mask.left";
  masks[3]->id = "qr.mask.right";
  windowView = std::make_shared<ui::ImageView>();
  windowView->id = "qr.window";
  windowView->borderWidth = 1;
  windowView->borderColor = ui::Color::white();
  windowView->clipsToBounds = true;
  addSubview(windowView);
  tipLabel = std::make_shared<ui::Label>();
  tipLabel->id = "qr.tip";
  tipLabel->text = kTipText;
  tipLabel->font = ui::Font::system(l.tipFontSize);
  tipLabel->textColor = ui::Color::white();
  tipLabel->alignment = ui::TextAlignment::Center;
  addSubview(tipLabel);
  lineView = std::make_shared<ui::View>(l.scanLine);
  lineView->id = "qr.line";
  lineView->backgroundColor = ui::Color::rgb(0xFF0000);
  addSubview(lineView);
  // The overlay is only drawn on top and takes no touches itself.
  userInteractionEnabled = false;
}

void MERQQRCodeView::layoutSubviews() {
  // The edges follow the view; the line keeps the place its animation gave it.
  Layout l = layout(screen_);
  masks[0]->setFrame(l.topMask);
  masks[1]->setFrame(l.bottomMask);
  masks[2]->setFrame(l.leftMask);
  masks[3]->setFrame(l.rightMask);
  windowView->setFrame(l.window);
  tipLabel->setFrame(l.tip);
}

}  // namespace mvs
