// The six-cell PIN box: one dot per typed character, never the characters themselves. Shared by
// the PIN pop-ups and the PIN screens.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace mvs {

// Where the box draws, for a box of a given size and a number of dots. Cells are (W − 5) / 6
// wide with 1-point gaps; the sixth line falls on the right edge.
struct MERQInputBoxGeometry {
  static constexpr double kDotRadius = 7.5;
  static constexpr uint32_t kLineColor = 0xEFEFEF;

  double cellWidth = 0;
  // Six vertical lines, each from y = 0 to the box's height.
  std::vector<std::pair<ui::Point, ui::Point>> lines;
  std::vector<ui::Point> dotCenters;

  static MERQInputBoxGeometry of(ui::Size box, size_t dots);
};

class MERQInputBoxView : public ui::View {
 public:
  explicit MERQInputBoxView(ui::Rect frame = {});
  // The text goes with the box, wiped.
  ~MERQInputBoxView() override;

  // The text whose characters show as dots.
  const std::string& password() const { return password_; }
  void redrawWithText(const std::string& text);
  // Wipes the text (the memory it held included).
  void clear();

  void draw(ui::Canvas& canvas) const override;
  // The number of dots only.
  std::string describe() const override;
  const char* kind() const override { return "MERQInputBoxView"; }

 private:
  std::string password_;
};

}  // namespace mvs
