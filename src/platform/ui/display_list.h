// The whole screen as one display list, back to front: what a renderer paints. Views are
// placed at their shown (animated) frames and alphas at the given loop time; each view's
// background and border come first, then its own drawing, then its subviews, clipped where
// the view clips.
#pragma once

#include <vector>

#include "platform/ui/canvas.h"
#include "platform/ui/ui_host.h"

namespace mvs::ui {

struct DisplayItem {
  const View* view;
  double alpha;  // the view's shown alpha times its ancestors'
  DrawOp op;
};

// The transform from a view's coordinates into its superview's, from shown values.
Affine shownTransform(const View& v, Duration now);

std::vector<DisplayItem> displayList(const View& root, Duration now);
// Every shown window, lowest level first.
std::vector<DisplayItem> displayList(const UiHost& host, Duration now);

}  // namespace mvs::ui
