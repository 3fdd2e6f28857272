#include "platform/ui/view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/keychain_flow.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/window.h"

namespace mvs::ui {

namespace {
thread_local const AnimationSpec* g_animation = nullptr;

double ease(double t) { return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2; }

// Sets a property's model value and points its track at it: animated from what shows now while
// UiHost::animate runs its block, else at once. True when what shows changes: a new value, or an
// animation started or cut short.
template <class Track, class T, class ShownAt>
bool retarget(Track& track, T& value, const T& next, ShownAt shownAt) {
  bool wasAnimated = track.active;
  if (auto* spec = g_animation) {
    track = {shownAt(spec->start), *spec, true};
  } else {
    track.active = false;
  }
  bool changed = next != value || wasAnimated || track.active;
  value = next;
  return changed;
}

// No frame, alpha or rotation animation runs on the view: it shows what its model says.
bool settled(const View& v, Duration now) { return !v.View::isAnimating(now); }

// The smallest rectangle holding both; an empty one adds nothing.
Rect unite(const Rect& a, const Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  double l = std::min(a.x, b.x), t = std::min(a.y, b.y);
  return {l, t, std::max(a.maxX(), b.maxX()) - l, std::max(a.maxY(), b.maxY()) - t};
}

// The window-space box of what `v` (at `toWindow`) and its shown subviews draw.
Rect drawnArea(const View& v, const Affine& toWindow) {
  Rect area = toWindow.apply(v.bounds());
  if (v.clipsToBounds) return area;
  for (const auto& s : v.subviews())
    if (!s->hidden) area = unite(area, drawnArea(*s, toWindow.after(s->transformToSuperview())));
  return area;
}

// What is left of `region` outside `cut`; slivers thinner than rounding are dropped.
void cutOut(std::vector<Rect>& region, const Rect& cut) {
  if (cut.empty()) return;
  std::vector<Rect> left;
  auto keep = [&](Rect r) {
    if (r.width > 1e-6 && r.height > 1e-6) left.push_back(r);
  };
  for (const Rect& r : region) {
    Rect in = r.intersection(cut);
    if (in.empty()) {
      left.push_back(r);
      continue;
    }
    keep({r.x, r.y, r.width, in.y - r.y});
    keep({r.x, in.maxY(), r.width, r.maxY() - in.maxY()});
    keep({r.x, in.y, in.x - r.x, in.height});
    keep({in.maxX(), in.y, r.maxX() - in.maxX(), in.height});
  }
  region = std::move(left);
}

// Cuts out of `region` what `v` (at `toWindow`, inside `clip`) and its subviews paint over
// with an opaque background; true once nothing is left.
bool paintOver(const View& v, const Affine& toWindow, const Rect& clip, Duration now,
               std::vector<Rect>& region) {
  if (v.hidden || v.alpha() < 1 || !settled(v, now) || !toWindow.isTranslation()) return false;
  const Rect mine = toWindow.apply(v.bounds());
  if (v.backgroundColor.get().a >= 1 && v.cornerRadius <= 0) {
    cutOut(region, mine.intersection(clip));
    if (region.empty()) return true;
  }
  // Rounded clipping leaves the corners of the subviews out: they count for nothing.
  if (v.clipsToBounds && v.cornerRadius > 0) return false;
  const Rect inner = v.clipsToBounds ? clip.intersection(mine) : clip;
  if (inner.empty()) return false;
  for (const auto& s : v.subviews())
    if (paintOver(*s, toWindow.after(s->transformToSuperview()), inner, now, region)) return true;
  return false;
}

}  // namespace

const AnimationSpec* currentAnimation() { return g_animation; }
void setCurrentAnimation(const AnimationSpec* spec) { g_animation = spec; }

double animationProgress(const AnimationSpec& spec, Duration now) {
  if (spec.duration.count() <= 0) return 1;
  auto elapsed = now - spec.start;
  if (elapsed.count() <= 0) return 0;
  long long pass = elapsed.count() / spec.duration.count();
  if (spec.repeatCount > 0 && pass >= spec.repeatCount) return 1;
  double t = static_cast<double>(elapsed.count() % spec.duration.count()) / static_cast<double>(spec.duration.count());
  if (spec.autoreverse && (pass % 2) == 1) t = 1 - t;
  return spec.curve == AnimationCurve::Linear ? t : ease(t);
}

View::View(Rect frame) : frame_(frame) {}

View::~View() {
  for (auto& v : subviews_) v->superview_ = nullptr;
}

const Window* View::shownWindow() const {
  const View* v = this;
  while (v->superview_) {
    v = v->superview_;
    if (v->hidden) return nullptr;
  }
  return dynamic_cast<const Window*>(v);
}

void View::addTapGesture(std::function<void()> action) {
  tapActions_.push_back(platform::KeychainFlow::carrying(std::move(action)));
}

void View::setNeedsDisplay() const {
  // A change under a hidden ancestor or an opaque cover shows nothing until the ancestor is
  // shown or the cover goes, which marks.
  const Window* w = shownWindow();
  UiHost* host = w ? w->host() : nullptr;
  if (!host || isCovered(host->now())) return;
  host->setNeedsDisplay();
}

template <class Change>
void View::moveDrawing(Change change) {
  // What it drew where it was shows until the next picture: a move from an open place to a
  // covered one asks too.
  const Window* w = shownWindow();
  UiHost* host = w ? w->host() : nullptr;
  const bool leftShows = host && !isCovered(host->now());
  if (!change()) return;
  if (leftShows) {
    host->setNeedsDisplay();
  } else {
    setNeedsDisplay();
  }
}

bool View::isCovered(Duration now) const {
  const Window* w = window();
  if (!w || !superview_ || !settled(*this, now)) return false;
  // Where this view shows: what it draws, inside what its ancestors clip to. Ancestors draw
  // their subviews with their own alpha, so under a see-through one a cover lets it show.
  Rect area = drawnArea(*this, transformToWindow());
  for (const View* a = superview_; a; a = a->superview_) {
    if (a->alpha() < 1 || !settled(*a, now)) return false;
    if (a->clipsToBounds || a == w)
      area = area.intersection(a->transformToWindow().apply(a->bounds()));
  }
  if (area.empty()) return false;
  std::vector<Rect> region{area};
  for (const View* v = this; v->superview_; v = v->superview_) {
    const View& parent = *v->superview_;
    const Affine parentToWindow = parent.transformToWindow();
    const auto& siblings = parent.subviews();
    auto it = std::find_if(siblings.begin(), siblings.end(),
                           [v](const auto& s) { return s.get() == v; });
    if (it == siblings.end()) return false;
    // Drawn later is drawn above.
    for (++it; it < siblings.end(); ++it)
      if (paintOver(**it, parentToWindow.after((*it)->transformToSuperview()), area, now, region))
        return true;
  }
  return false;
}

void View::setFrame(const Rect& frame) {
  bool resized = frame.size() != frame_.size();
  if (frame != frame_ || frameTrack_.active || g_animation)
    moveDrawing([&] { return retarget(frameTrack_, frame_, frame, [this](Duration t) { return shownFrame(t); }); });
  if (resized) layoutSubviews();
}

void View::setBoundsOrigin(Point origin) {
  if (origin == boundsOrigin_) return;
  moveDrawing([&] {
    boundsOrigin_ = origin;
    return true;
  });
}

void View::setAlpha(double alpha) {
  if (retarget(alphaTrack_, alpha_, alpha, [this](Duration t) { return shownAlpha(t); })) setNeedsDisplay();
}

void View::setRotation(double radians) {
  if (radians == rotation_ && !rotationTrack_.active && !g_animation) return;
  moveDrawing(
      [&] { return retarget(rotationTrack_, rotation_, radians, [this](Duration t) { return shownRotation(t); }); });
}

Rect View::shownFrame(Duration now) const {
  if (!frameTrack_.active) return frame_;
  return lerp(frameTrack_.from, frame_, animationProgress(frameTrack_.spec, now));
}

double View::shownAlpha(Duration now) const {
  if (!alphaTrack_.active) return alpha_;
  return lerp(alphaTrack_.from, alpha_, animationProgress(alphaTrack_.spec, now));
}

double View::shownRotation(Duration now) const {
  if (!rotationTrack_.active) return rotation_;
  return lerp(rotationTrack_.from, rotation_, animationProgress(rotationTrack_.spec, now));
}

bool View::isAnimating(Duration now) const {
  auto running = [&](bool active, const AnimationSpec& s) { return active && animationProgress(s, now) < 1; };
  return running(frameTrack_.active, frameTrack_.spec) || running(alphaTrack_.active, alphaTrack_.spec) ||
         running(rotationTrack_.active, rotationTrack_.spec);
}

Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return dynamic_cast<Window*>(const_cast<View*>(v));
}

void View::attach(std::shared_ptr<View> view, size_t index) {
  if (!view || view.get() == this || isDescendantOf(view.get())) return;
  Window* before = view->window();
  if (view->superview_) {
    if (view->superview_ == this) {
      auto it = std::find(subviews_.begin(), subviews_.end(), view);
      size_t old = static_cast<size_t>(it - subviews_.begin());
      subviews_.erase(it);
      if (index > old) --index;
      subviews_.insert(subviews_.begin() + static_cast<long>(std::min(index, subviews_.size())), view);
      setNeedsDisplay();
      return;
    }
    view->removeFromSuperview();
  }
  subviews_.insert(subviews_.begin() + static_cast<long>(std::min(index, subviews_.size())), view);
  view->superview_ = this;
  setNeedsDisplay();
  didAddSubview(view.get());
  if (view->window() != before) view->notifyMovedToWindow();
}

void View::notifyMovedToWindow() {
  didMoveToWindow();
  for (auto& s : std::vector<std::shared_ptr<View>>(subviews_)) s->notifyMovedToWindow();
}

void View::addSubview(std::shared_ptr<View> view) { attach(std::move(view), subviews_.size()); }

void View::insertSubview(std::shared_ptr<View> view, size_t index) { attach(std::move(view), index); }

void View::insertSubviewBelow(std::shared_ptr<View> view, const View* sibling) {
  for (size_t i = 0; i < subviews_.size(); ++i) {
    if (subviews_[i].get() == sibling) return attach(std::move(view), i);
  }
  attach(std::move(view), 0);
}

void View::insertSubviewAbove(std::shared_ptr<View> view, const View* sibling) {
  for (size_t i = 0; i < subviews_.size(); ++i) {
    if (subviews_[i].get() == sibling) return attach(std::move(view), i + 1);
  }
  attach(std::move(view), subviews_.size());
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  auto self = shared_from_this();  // alive until the hooks ran
  Window* before = window();
  parent->willRemoveSubview(this);
  if (!hidden) parent->setNeedsDisplay();
  auto& list = parent->subviews_;
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  superview_ = nullptr;
  if (before) notifyMovedToWindow();
}

void View::bringSubviewToFront(const View* view) {
  for (size_t i = 0; i < subviews_.size(); ++i) {
    if (subviews_[i].get() == view) return attach(subviews_[i], subviews_.size());
  }
}

bool View::isDescendantOf(const View* ancestor) const {
  for (const View* v = this; v; v = v->superview_) {
    if (v == ancestor) return true;
  }
  return false;
}

View* View::viewWithTag(int t) {
  if (tag == t) return this;
  for (auto& s : subviews_) {
    if (auto* v = s->viewWithTag(t)) return v;
  }
  return nullptr;
}

View* View::viewWithId(const std::string& wanted) {
  if (id == wanted) return this;
  for (auto& s : subviews_) {
    if (auto* v = s->viewWithId(wanted)) return v;
  }
  return nullptr;
}

Affine View::transformToSuperview() const {
  // Own coordinates (scrolled by the bounds origin) -> frame's centre at the origin -> turned
  // -> the frame's centre in the superview's coordinates.
  Affine t = Affine::translation(-boundsOrigin_.x - frame_.width / 2, -boundsOrigin_.y - frame_.height / 2);
  if (rotation_ != 0) t = Affine::rotation(rotation_).after(t);
  return Affine::translation(frame_.midX(), frame_.midY()).after(t);
}

Affine View::transformToWindow() const {
  Affine t;
  for (const View* v = this; v && v->superview_; v = v->superview_) t = v->transformToSuperview().after(t);
  return t;
}

View* View::hitTest(Point p) {
  if (hidden || alpha_ < 0.01 || !userInteractionEnabled || !pointInside(p)) return nullptr;
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    auto& s = *it;
    Point q = s->transformToSuperview().inverted().apply(p);
    if (auto* hit = s->hitTest(q)) return hit;
  }
  return this;
}

bool View::handleTap(Point p) {
  bool handled = false;
  if (onTouchesBegan) {
    onTouchesBegan(p);
    handled = true;
  }
  for (auto& a : std::vector<std::function<void()>>(tapActions_)) {
    a();
    handled = true;
  }
  return handled;
}

void View::draw(Canvas&) const {}

std::string View::describe() const {
  std::string s = kind();
  if (!id.empty()) s += " #" + id;
  s += " " + toString(frame_);
  if (hidden) s += " hidden";
  if (alpha_ < 1) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " alpha=%.2f", alpha_);
    s += buf;
  }
  if (!userInteractionEnabled) s += " no-touch";
  auto text = visibleText();
  if (!text.empty()) s += " \"" + text + "\"";
  return s;
}

void View::dumpInto(std::string& out, int depth) const {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += describe();
  out += '\n';
  for (auto& s : subviews_) s->dumpInto(out, depth + 1);
}

std::string View::treeDump() const {
  std::string out;
  dumpInto(out, 0);
  return out;
}

void Control::addAction(ControlEvent event, std::function<void()> action) {
  // The person's act on a screen a flow built belongs to that flow.
  actions_.emplace_back(event, platform::KeychainFlow::carrying(std::move(action)));
}

void Control::sendActions(ControlEvent event) {
  // A copy: an action may add actions or release the control's owner.
  auto keep = weak_from_this().lock();
  auto actions = actions_;
  for (auto& [e, a] : actions) {
    if (e == event) a();
  }
}

bool Control::handleTap(Point p) {
  if (!enabled) return true;
  View::handleTap(p);
  sendActions(ControlEvent::TouchUpInside);
  return true;
}

}  // namespace mvs::ui
