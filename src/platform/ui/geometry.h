// Points, sizes, rectangles and colours of the view tree. Lengths are points; colours are
// straight (not premultiplied) RGBA components from 0 to 1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/image/geometry.h"

namespace mvs::ui {

// The view tree measures with the platform's own geometry.
using platform::Point;
using platform::Rect;
using platform::Size;

struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  bool operator==(const EdgeInsets&) const = default;
};

struct Color {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 0;

  bool operator==(const Color&) const = default;
  // 0xRRGGBB, opaque unless told otherwise; components divided in single precision as the
  // colour helpers of the screens expect.
  static Color rgb(uint32_t rgb, double alpha = 1.0) {
    return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
  }
  static Color white(double alpha = 1.0) { return {1, 1, 1, alpha}; }
  static Color black(double alpha = 1.0) { return {0, 0, 0, alpha}; }
  static Color clear() { return {}; }
  Color withAlpha(double alpha) const { return {r, g, b, alpha}; }
  bool isClear() const { return a <= 0; }
};

// "r g b a" with three decimals, for display lists and tree dumps.
std::string toString(const Color& c);
std::string toString(const Rect& r);

// Linear blend of two rectangles, t from 0 to 1.
inline Rect lerp(const Rect& a, const Rect& b, double t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.width + (b.width - a.width) * t,
          a.height + (b.height - a.height) * t};
}
inline double lerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace mvs::ui
