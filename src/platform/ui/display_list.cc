/*
 * Flattens a view tree into drawing operations, parents before their subviews, so later items
 * paint over earlier ones. The walk hands down the transform to window space, the product of
 * alphas and the ancestors' clips. Each view records on a fresh canvas, whose operations join the
 * list tagged with a bare view pointer, so the list must not outlive the tree.
 */
#include "platform/ui/display_list.h"

#include <algorithm>

namespace mvs::ui {

namespace {

// What the ancestors clip to, in window space.
struct Clip {
  std::optional<Rect> rect;
  std::vector<RoundedClip> rounded;
};

void walk(const View& v, const Affine& parent, const Clip& clip, double alpha, Duration now, bool isRoot,
          std::vector<DisplayItem>& out) {
  double a = alpha * v.shownAlpha(now);
  // Drops the whole subtree: alpha 0.1 under a parent at 0.05 gives 0.005.
  if (v.hidden || a < 0.01) return;
  Affine t = isRoot ? parent : parent.after(shownTransform(v, now));
  Affine back = t.inverted();
  Rect b = v.bounds();
  Canvas canvas;
  canvas.concat(t);
  // The canvas already carries t, so window-space clips are mapped back into the view's
  // coordinates.
  if (clip.rect) canvas.clipTo(back.apply(*clip.rect));
  for (const auto& r : clip.rounded) canvas.clipTo(back.apply(r.rect), r.radius);
  if (!v.backgroundColor.get().isClear()) canvas.roundedRect(b, v.cornerRadius, v.backgroundColor);
  canvas.save();
  if (v.clipsToBounds) canvas.clipTo(b, v.cornerRadius);
  v.draw(canvas);
  canvas.restore();
  // After the restore, so the view's own clip does not cut the border.
  if (v.borderWidth > 0) canvas.roundedRect(b, v.cornerRadius, std::nullopt, Stroke{v.borderColor, v.borderWidth, {}});
  for (auto& op : canvas.takeOps()) out.push_back({&v, a, std::move(op)});
  if (!v.clipsToBounds) {
    for (auto& s : v.subviews()) walk(*s, t, clip, a, now, false, out);
    return;
  }
  // Subviews stay inside the bounds, corners included: an alert's buttons end at its rounded
  // panel's edge.
  Clip inner = clip;
  Rect mine = t.apply(b);
  inner.rect = clip.rect ? clip.rect->intersection(mine) : mine;
  if (v.cornerRadius > 0) inner.rounded.push_back({mine, v.cornerRadius});
  for (auto& s : v.subviews()) walk(*s, t, inner, a, now, false, out);
}

}  // namespace

Affine shownTransform(const View& v, Duration now) {
  Rect f = v.shownFrame(now);
  Rect b = v.bounds();
  // Subtracting the bounds origin scrolls the content: with bounds y 100 and frame y 20, height
  // 50, a point at y 100 goes to -25, then lands at 20.
  Affine t = Affine::translation(-b.x - f.width / 2, -b.y - f.height / 2);
  double rot = v.shownRotation(now);
  if (rot != 0) t = Affine::rotation(rot).after(t);
  return Affine::translation(f.midX(), f.midY()).after(t);
}

std::vector<DisplayItem> displayList(const View& root, Duration now) {
  std::vector<DisplayItem> out;
  walk(root, Affine{}, Clip{}, 1.0, now, true, out);
  return out;
}

std::vector<DisplayItem> displayList(const UiHost& host, Duration now) {
  std::vector<DisplayItem> out;
  auto windows = host.windowsFrontToBack();
  std::reverse(windows.begin(), windows.end());
  for (Window* w : windows) {
    auto list = displayList(*w, now);
    out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return out;
}

}  // namespace mvs::ui
