/*
 * Draws a view's figures as one path, and nothing when there are no figures or neither fill nor
 * stroke.
 */
#include "platform/ui/shape_view.h"

namespace mvs::ui {

void ShapeView::draw(Canvas& canvas) const {
  if (figures.get().empty() || (!fillColor.get() && !stroke.get())) return;
  canvas.path(figures, fillRule, fillColor, stroke);
}

Figure roundedRectFigure(const Rect& r, double radius) {
  Figure f;
  f.kind = Figure::RoundedRectangle;
  f.rect = r;
  f.radius = radius;
  return f;
}

}  // namespace mvs::ui
