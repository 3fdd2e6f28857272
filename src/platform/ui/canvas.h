// What a view draws, as data. Custom views (the PIN box's dots, card frames, dimming masks)
// draw into a Canvas; a renderer replays the list and tests read it. Coordinates are points in
// the drawing view's own space; each operation carries the transform to window space and the
// clip in effect, so a renderer never draws outside what the tree allows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/ui/geometry.h"
#include "platform/ui/text_metrics.h"

namespace mvs::ui {

// 2-D affine map: x' = a x + c y + tx, y' = b x + d y + ty.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  static Affine translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static Affine rotation(double radians);
  // this applied after `first`.
  Affine after(const Affine& first) const;
  Affine inverted() const;
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  // The bounding box of the mapped rectangle.
  Rect apply(const Rect& r) const;
  bool isTranslation() const { return a == 1 && b == 0 && c == 0 && d == 1; }
};

enum class TextAlignment { Left, Center, Right };
enum class FillRule { NonZero, EvenOdd };

// One closed figure of a path.
struct Figure {
  enum Kind { Rectangle, RoundedRectangle, Ellipse, Polygon } kind = Rectangle;
  Rect rect;
  double radius = 0;
  std::vector<Point> points;  // Polygon
  bool operator==(const Figure&) const = default;
};

struct Stroke {
  Color color;
  double width = 1;
  std::vector<double> dash;  // on, off, ... lengths; empty: solid
  bool operator==(const Stroke&) const = default;
};

// A clip with round corners (a view that clips to its bounds and has a corner radius).
struct RoundedClip {
  Rect rect;
  double radius = 0;
  bool operator==(const RoundedClip&) const = default;
};

struct DrawOp {
  enum Kind { Line, Circle, RoundedRect, Path, Text, Picture } kind = Line;
  Affine transform;          // view space to window space
  std::optional<Rect> clip;  // in view space; nothing drawn outside it
  // In view space, each inside `clip`: nothing drawn outside their rounded corners either.
  std::vector<RoundedClip> roundedClips;
  Point from, to;            // Line
  Point center;              // Circle
  double radius = 0;         // Circle, RoundedRect
  Rect rect;                 // RoundedRect, Text, Picture
  std::optional<Color> fill;
  std::optional<Stroke> stroke;
  std::vector<Figure> figures;  // Path
  FillRule rule = FillRule::NonZero;
  std::string text;             // Text: the lines, joined by "\n"
  Font font;
  Color textColor;
  TextAlignment alignment = TextAlignment::Left;
  std::shared_ptr<const platform::Image> image;  // Picture
};

class Canvas {
 public:
  void line(Point from, Point to, const Stroke& stroke);
  void circle(Point center, double radius, std::optional<Color> fill, std::optional<Stroke> stroke = {});
  void roundedRect(const Rect& r, double radius, std::optional<Color> fill, std::optional<Stroke> stroke = {});
  void path(std::vector<Figure> figures, FillRule rule, std::optional<Color> fill,
            std::optional<Stroke> stroke = {});
  // Text already broken into lines (see TextMeasurer::wrap), laid out top-down inside rect.
  void text(const Rect& r, const std::string& lines, const Font& font, const Color& color, TextAlignment alignment);
  void picture(const Rect& r, std::shared_ptr<const platform::Image> image);

  // Later operations are moved by t (applied before the current transform) until restore().
  void save();
  void restore();
  void concat(const Affine& t);
  // A radius above 0 also cuts the rectangle's corners.
  void clipTo(const Rect& r, double radius = 0);

  const std::vector<DrawOp>& ops() const { return ops_; }
  std::vector<DrawOp> takeOps() { return std::move(ops_); }

 private:
  DrawOp begin(DrawOp::Kind kind) const;
  struct State {
    Affine transform;
    std::optional<Rect> clip;  // window space
    std::vector<RoundedClip> rounded;  // window space
  };
  State state_;
  std::vector<State> saved_;
  std::vector<DrawOp> ops_;
};

}  // namespace mvs::ui
