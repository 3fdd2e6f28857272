/*
 * Shows a PIN as dots in a row of cells while keeping the typed text itself in password_.
 * redrawWithText replaces that text, and draw uses only its number of code points, so a multi-byte
 * character still gives one dot.
 */
#include "screens/pin/MERQInputBoxView.h"

#include <openssl/crypto.h>

#include "platform/ui/text_metrics.h"

namespace mvs {

MERQInputBoxGeometry MERQInputBoxGeometry::of(ui::Size box, size_t dots) {
  MERQInputBoxGeometry g;
  double c = (box.width - 5) / 6;
  g.cellWidth = c;
  for (int i = 0; i < 6; ++i) {
    // At a width of 305 a cell is 50 wide, so the lines fall at 50, 101 and so on to 305, and the
    // dots at 25, 76 and so on.
    double x = c + (c + 1) * i;
    g.lines.push_back({{x, 0}, {x, box.height}});
  }
  for (size_t i = 0; i < dots; ++i) g.dotCenters.push_back({c / 2 + (c + 1) * static_cast<double>(i), box.height / 2});
  return g;
}

MERQInputBoxView::MERQInputBoxView(ui::Rect frame) : ui::View(frame) { backgroundColor = ui::Color::white(); }

MERQInputBoxView::~MERQInputBoxView() { clear(); }

void MERQInputBoxView::redrawWithText(const std::string& text) {
  clear();
  password_ = text;
  setNeedsDisplay();
}

void MERQInputBoxView::clear() {
  if (password_.empty()) return;
  // std::string::clear only resets the length, so the bytes are overwritten first, while size()
  // still covers them.
  OPENSSL_cleanse(password_.data(), password_.size());
  password_.clear();
  setNeedsDisplay();
}

void MERQInputBoxView::draw(ui::Canvas& canvas) const {
  auto g = MERQInputBoxGeometry::of({frame().width, frame().height}, ui::codePoints(password_).size());
  ui::Stroke stroke{ui::Color::rgb(MERQInputBoxGeometry::kLineColor), 1, {}};
  for (const auto& [from, to] : g.lines) canvas.line(from, to, stroke);
  for (const auto& c : g.dotCenters) canvas.circle(c, MERQInputBoxGeometry::kDotRadius, ui::Color::black(), stroke);
}

std::string MERQInputBoxView::describe() const {
  return ui::View::describe() + " dots=" + std::to_string(ui::codePoints(password_).size());
}

}  // namespace mvs
