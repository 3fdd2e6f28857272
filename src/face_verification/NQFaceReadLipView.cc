/*
 * Builds the row of four digit boxes and holds two helpers that other screens use, the screen size
 * and the view animation. Each box is a button tagged 0 to 3, and later updates find it by that
 * tag. A box shows either a title or the dot image, and setText switches between the two. The dot
 * is drawn in code once per view and shared by its boxes.
 */
#include "face_verification/NQFaceReadLipView.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/ui/ui_host.h"

namespace mvs {

ui::Size NQFaceMainScreenSize() {
  auto screen = NQFaceEnvironment::shared().resolvedDeviceInfo().screen();
  return {screen.width, screen.height};
}

// Seconds are rounded to whole milliseconds, so 0.25 becomes 250. Without a host the changes have
// run by the time this returns, but the completion still comes later and receives true; callers
// must not count on it having run.
void NQFaceAnimate(double seconds, const std::function<void()>& changes, std::function<void(bool)> completion) {
  const auto duration = std::chrono::milliseconds(std::lround(seconds * 1000));
  if (auto* host = NQFaceEnvironment::shared().uiHost) return host->animate(duration, changes, std::move(completion));
  changes();
  if (completion) {
    NQFaceEnvironment::shared().resolvedMainLoop()->postAfter(duration, [completion] { completion(true); });
  }
}

namespace {
bool smallScreen() {
  ui::Size s = NQFaceMainScreenSize();
  return std::max(s.width, s.height) == 480;
}
}  // namespace

double NQFaceReadLipView::boxSide() { return smallScreen() ? 35 : 40; }
double NQFaceReadLipView::boxGap() { return smallScreen() ? 10 : 13; }

std::shared_ptr<NQFaceReadLipView> NQFaceReadLipView::initWithString(const std::optional<std::string>&, ui::Rect frame) {
  auto view = std::shared_ptr<NQFaceReadLipView>(new NQFaceReadLipView(frame));
  view->backgroundColor = ui::Color::clear();
  const double side = boxSide(), gap = boxGap();
  // Four sides and three gaps: 4 · 40 + 3 · 13 = 199. In a 320-wide frame the boxes then start at
  // 60.5, 113.5, 166.5 and 219.5, which centres the row. A frame narrower than the row gives a
  // negative start, and the boxes stick out on both sides.
  const double row = 4 * side + 3 * gap;
  for (int i = 0; i < 4; ++i) {
    auto b = view->getLabelWithFrame(
        {i * (side + gap) + (frame.width - row) / 2, (frame.height - side) / 2, side, side}, "*");
    b->tag = i;
    view->addSubview(b);
  }
  return view;
}

ui::Button* NQFaceReadLipView::box(long tag) {
  if (tag < 0 || tag > 3) return nullptr;
  // The cast passes over a subview that has the same tag but is not a button.
  for (const auto& v : subviews())
    if (v->tag == tag)
      if (auto* b = dynamic_cast<ui::Button*>(v.get())) return b;
  return nullptr;
}

void NQFaceReadLipView::setText(const std::string& text, long tag) {
  ui::Button* b = box(tag);
  if (!b) return;
  // "*" is also what getStringWithCount returns for a missing digit, so its result can be passed
  // straight in. Title and image are both set in either case, so nothing of the former state
  // remains.
  if (text == "*") {
    b->setTitle("");
    b->setImage(dotImage());
  } else {
    b->setTitle(text);
    b->setImage(nullptr);
  }
}

void NQFaceReadLipView::setAllDefaultValue() {
  for (long tag = 0; tag < 4; ++tag) setText("*", tag);
}

// Counts bytes, which equal characters for ASCII digits: in "1234" index 2 gives "3" and index 4
// gives "*". A missing string or a negative index gives "*" too.
std::string NQFaceReadLipView::getStringWithCount(long index, const std::optional<std::string>& string) {
  if (!string || index < 0 || size_t(index) >= string->size()) return "*";
  return string->substr(size_t(index), 1);
}

std::shared_ptr<ui::Button> NQFaceReadLipView::getLabelWithFrame(ui::Rect frame, const std::string&) {
  auto& theme = NQFaceThemeManager::sharedManager();
  auto b = std::make_shared<ui::Button>(frame);
  b->backgroundColor = ui::Color::clear();
  b->borderWidth = 1.0;
  b->borderColor = theme.lineBoarderColor();
  b->cornerRadius = 1.0;
  ui::Size screen = NQFaceMainScreenSize();
  // 25 points on a 320-wide screen, growing in proportion: about 29.3 on one 375 wide.
  b->font = ui::Font::system(std::min(screen.width, screen.height) / 320 * 25);
  b->setTitleColor(theme.smallNumColor());
  b->setImage(dotImage());
  return b;
}

ui::ImagePtr NQFaceReadLipView::dotImage() {
  if (!dotImage_) dotImage_ = generateDotImageFromColor({1.0 / 3, 1.0 / 3, 1.0 / 3, 1});
  return dotImage_;
}

ui::ImagePtr NQFaceReadLipView::generateDotImageFromColor(const ui::Color& color) {
  // 10 × 10 points at scale 2; each pixel's cover of the circle from 4 × 4 samples.
  constexpr int kPx = 20;
  Bytes rgba(size_t(kPx * kPx * 4), 0);
  for (int y = 0; y < kPx; ++y)
    for (int x = 0; x < kPx; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          // Distance from the image centre to the middle of a sample cell: for x = 0 and sx = 0 it
          // is 0.125 − 10 = −9.875.
          double dx = x + (sx + 0.5) / 4 - kPx / 2.0, dy = y + (sy + 0.5) / 4 - kPx / 2.0;
          inside += dx * dx + dy * dy <= (kPx / 2.0) * (kPx / 2.0);
        }
      uint8_t* p = &rgba[size_t((y * kPx + x) * 4)];
      // The share of samples inside the circle becomes the alpha, which smooths the edge: 8 of 16
      // with an opaque colour gives 0.5, stored as 128. Red, green and blue are stored at full
      // value and not multiplied by alpha.
      double a = color.a * inside / 16.0;
      p[0] = uint8_t(std::lround(color.r * 255));
      p[1] = uint8_t(std::lround(color.g * 255));
      p[2] = uint8_t(std::lround(color.b * 255));
      p[3] = uint8_t(std::lround(a * 255));
    }
  return std::make_shared<platform::Image>(kPx, kPx, std::move(rgba), 2.0);
}

}  // namespace mvs
