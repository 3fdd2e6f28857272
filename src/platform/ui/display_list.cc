#include "platform/ui/display_list.h"

#include <algorithm>

namespace mvs::ui {

namespace {

void walk(const View& v, const Affine& parent, std::optional<Rect> clip, double alpha, Duration now, bool isRoot,
          std::vector<DisplayItem>& out) {
  double a = alpha * v.shownAlpha(now);
  if (v.hidden || a < 0.01) return;
  Affine t = isRoot ? parent : parent.after(shownTransform(v, now));
  Rect b = v.bounds();
  Canvas canvas;
  canvas.concat(t);
  if (clip) canvas.clipTo(t.inverted().apply(*clip));
  if (!v.backgroundColor.isClear()) canvas.roundedRect(b, v.cornerRadius, v.backgroundColor);
  canvas.save();
  if (v.clipsToBounds) canvas.clipTo(b);
  v.draw(canvas);
  canvas.restore();
  if (v.borderWidth > 0) canvas.roundedRect(b, v.cornerRadius, std::nullopt, Stroke{v.borderColor, v.borderWidth, {}});
  for (auto& op : canvas.takeOps()) out.push_back({&v, a, std::move(op)});
  std::optional<Rect> childClip = clip;
  if (v.clipsToBounds) {
    Rect mine = t.apply(b);
    childClip = clip ? clip->intersection(mine) : mine;
  }
  for (auto& s : v.subviews()) walk(*s, t, childClip, a, now, false, out);
}

}  // namespace

Affine shownTransform(const View& v, Duration now) {
  Rect f = v.shownFrame(now);
  Rect b = v.bounds();
  Affine t = Affine::translation(-b.x - f.width / 2, -b.y - f.height / 2);
  double rot = v.shownRotation(now);
  if (rot != 0) t = Affine::rotation(rot).after(t);
  return Affine::translation(f.midX(), f.midY()).after(t);
}

std::vector<DisplayItem> displayList(const View& root, Duration now) {
  std::vector<DisplayItem> out;
  walk(root, Affine{}, std::nullopt, 1.0, now, true, out);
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
