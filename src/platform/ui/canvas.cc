/*
 * Records drawing calls as a list of DrawOps and does the affine arithmetic behind them. Each
 * drawing method takes an operation from begin(), which stamps it with the current transform and
 * clips, then fills in its own fields and appends it to ops_. concat() and clipTo() change the
 * current state and so affect later operations alone; save() and restore() bracket such changes.
 * Clips gather in window space, where rectangles set under different transforms can be
 * intersected, and begin() maps them back to the drawing view's space.
 */
#include "platform/ui/canvas.h"

#include <cmath>
#include <cstdio>

namespace mvs::ui {

std::string toString(const Color& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f %.3f", c.r, c.g, c.b, c.a);
  return buf;
}

std::string toString(const Rect& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%g %g; %g %g)", r.x, r.y, r.width, r.height);
  return buf;
}

Affine Affine::rotation(double radians) {
  double cs = std::cos(radians), sn = std::sin(radians);
  return {cs, sn, -sn, cs, 0, 0};
}

// Order matters: a quarter turn followed by a move of 10 to the right takes (1, 0) to (0, 1) and
// then to (10, 1).
Affine Affine::after(const Affine& f) const {
  return {a * f.a + c * f.b, b * f.a + d * f.b, a * f.c + c * f.d, b * f.c + d * f.d, a * f.tx + c * f.ty + tx,
          b * f.tx + d * f.ty + ty};
}

Affine Affine::inverted() const {
  double det = a * d - b * c;
  // A map that flattens the plane has no inverse; the identity stands in, which avoids dividing by
  // zero.
  if (det == 0) return {};
  double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
  return {ia, ib, ic, id, -(ia * tx + ic * ty), -(ib * tx + id * ty)};
}

// All four corners are needed because a turn can make any of them the extreme one: a quarter turn
// takes (0 0; 10 20) to (-20 0; 20 10).
Rect Affine::apply(const Rect& r) const {
  Point p[4] = {apply(Point{r.x, r.y}), apply(Point{r.maxX(), r.y}), apply(Point{r.x, r.maxY()}),
                apply(Point{r.maxX(), r.maxY()})};
  double l = p[0].x, t = p[0].y, rr = p[0].x, b = p[0].y;
  for (auto& q : p) {
    l = std::min(l, q.x);
    t = std::min(t, q.y);
    rr = std::max(rr, q.x);
    b = std::max(b, q.y);
  }
  return {l, t, rr - l, b - t};
}

DrawOp Canvas::begin(DrawOp::Kind kind) const {
  DrawOp op;
  op.kind = kind;
  op.transform = state_.transform;
  if (state_.clip) {
    // Kept in view space for the renderer; exact for the translations and quarter turns
    // views use, a bounding box otherwise.
    op.clip = state_.transform.inverted().apply(*state_.clip);
  }
  for (const auto& r : state_.rounded) op.roundedClips.push_back({state_.transform.inverted().apply(r.rect), r.radius});
  return op;
}

void Canvas::line(Point from, Point to, const Stroke& stroke) {
  auto op = begin(DrawOp::Line);
  op.from = from;
  op.to = to;
  op.stroke = stroke;
  ops_.push_back(std::move(op));
}

void Canvas::circle(Point center, double radius, std::optional<Color> fill, std::optional<Stroke> stroke) {
  auto op = begin(DrawOp::Circle);
  op.center = center;
  op.radius = radius;
  op.fill = fill;
  op.stroke = std::move(stroke);
  ops_.push_back(std::move(op));
}

void Canvas::roundedRect(const Rect& r, double radius, std::optional<Color> fill, std::optional<Stroke> stroke) {
  auto op = begin(DrawOp::RoundedRect);
  op.rect = r;
  op.radius = radius;
  op.fill = fill;
  op.stroke = std::move(stroke);
  ops_.push_back(std::move(op));
}

void Canvas::path(std::vector<Figure> figures, FillRule rule, std::optional<Color> fill,
                  std::optional<Stroke> stroke) {
  auto op = begin(DrawOp::Path);
  op.figures = std::move(figures);
  op.rule = rule;
  op.fill = fill;
  op.stroke = std::move(stroke);
  ops_.push_back(std::move(op));
}

void Canvas::text(const Rect& r, const std::string& lines, const Font& font, const Color& color,
                  TextAlignment alignment) {
  auto op = begin(DrawOp::Text);
  op.rect = r;
  op.text = lines;
  op.font = font;
  op.textColor = color;
  op.alignment = alignment;
  ops_.push_back(std::move(op));
}

void Canvas::picture(const Rect& r, std::shared_ptr<const platform::Image> image) {
  auto op = begin(DrawOp::Picture);
  op.rect = r;
  op.image = std::move(image);
  ops_.push_back(std::move(op));
}

void Canvas::save() { saved_.push_back(state_); }

void Canvas::restore() {
  // A restore() without a matching save() leaves the state as it is.
  if (saved_.empty()) return;
  state_ = saved_.back();
  saved_.pop_back();
}

void Canvas::concat(const Affine& t) { state_.transform = state_.transform.after(t); }

void Canvas::clipTo(const Rect& r, double radius) {
  // Converted at once with the transform of this moment, so a later concat() does not move the
  // clip.
  Rect w = state_.transform.apply(r);
  state_.clip = state_.clip ? state_.clip->intersection(w) : w;
  if (radius > 0) state_.rounded.push_back({w, radius});
}

}  // namespace mvs::ui
