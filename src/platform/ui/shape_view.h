// A view that draws one path: the figures filled by a rule and/or stroked (dashes included),
// in its own coordinates. Card guides use it for dashed outlines and for even-odd dimming masks
// that leave a hole. It takes no touches.
#pragma once

#include <optional>
#include <vector>

#include "platform/ui/view.h"

namespace mvs::ui {

class ShapeView : public View {
 public:
  explicit ShapeView(Rect frame = {}) : View(frame) { userInteractionEnabled = false; }
  Drawn<std::vector<Figure>> figures{this};
  Drawn<FillRule> fillRule{this, FillRule::NonZero};
  Drawn<std::optional<Color>> fillColor{this};
  Drawn<std::optional<Stroke>> stroke{this};

  void draw(Canvas& canvas) const override;
  View* hitTest(Point) override { return nullptr; }
  const char* kind() const override { return "ShapeView"; }
};

// A rounded rectangle as a path figure.
Figure roundedRectFigure(const Rect& r, double radius);

}  // namespace mvs::ui
