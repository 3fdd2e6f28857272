// The retained view tree. A view has a frame in its superview's points, ordered subviews (the
// last is on top) and the look a renderer needs; custom views draw into a Canvas. Frame, alpha
// and rotation can be animated: the model value changes at once and the shown value follows it
// over the animation's time, sampled by whoever asks with a loop time (see UiHost::animate).
// Whatever changes what a view draws marks it as needing display, which tells the window's host
// (a front end repaints once per display frame; nothing polls). Main loop only.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/main_loop.h"
#include "platform/ui/canvas.h"
#include "platform/ui/geometry.h"

namespace mvs::ui {

class Window;
using platform::Duration;

enum class AnimationCurve { EaseInOut, Linear };

// How a property change made inside UiHost::animate moves on screen.
struct AnimationSpec {
  Duration start{0};
  Duration duration{0};
  AnimationCurve curve = AnimationCurve::EaseInOut;
  int repeatCount = 1;  // passes; 0 or less: forever
  bool autoreverse = false;
};

// Progress 0..1 of an animation at loop time `now` (1 once it is over).
double animationProgress(const AnimationSpec& spec, Duration now);

class View;

// A property a view draws from: it reads as its value, and assigning a different value marks
// the owning view as needing display. Only whole values are assigned, so no change slips past.
template <class T>
class Drawn {
 public:
  explicit Drawn(View* owner, T value = T{}) : owner_(owner), value_(std::move(value)) {}
  Drawn(const Drawn&) = delete;
  Drawn& operator=(const Drawn& other) { return *this = other.value_; }
  Drawn& operator=(T value);

  const T& get() const { return value_; }
  operator const T&() const { return value_; }  // NOLINT(google-explicit-constructor): reads as T
  // Read access to text and list values, as on the value itself.
  bool empty() const
    requires requires(const T& t) { t.empty(); }
  {
    return value_.empty();
  }
  auto size() const
    requires requires(const T& t) { t.size(); }
  {
    return value_.size();
  }
  decltype(auto) operator[](size_t i) const
    requires requires(const T& t) { t[i]; }
  {
    return value_[i];
  }
  auto begin() const
    requires requires(const T& t) { t.begin(); }
  {
    return value_.begin();
  }
  auto end() const
    requires requires(const T& t) { t.end(); }
  {
    return value_.end();
  }
  // Tests pointer and optional values as they are.
  explicit operator bool() const
    requires std::is_class_v<T> && std::constructible_from<bool, const T&>
  {
    return static_cast<bool>(value_);
  }
  // Member access for pointer and optional values (pictures, strokes).
  auto operator->() const
    requires requires(const T& t) { t.operator->(); }
  {
    return value_.operator->();
  }

  friend bool operator==(const Drawn& a, const Drawn& b) { return a.value_ == b.value_; }
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Drawn>) && requires(const T& t, const U& u) { t == u; }
  friend bool operator==(const Drawn& a, const U& b) {
    return a.value_ == b;
  }
  friend std::ostream& operator<<(std::ostream& os, const Drawn& d)
    requires requires(std::ostream& o, const T& t) { o << t; }
  {
    return os << d.value_;
  }

 private:
  View* owner_;
  T value_;
};

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  std::string id;  // for drivers and logs; not shown
  int tag = 0;
  Drawn<Color> backgroundColor{this};
  Drawn<double> cornerRadius{this, 0};
  Drawn<bool> clipsToBounds{this, false};
  Drawn<double> borderWidth{this, 0};
  Drawn<Color> borderColor{this, Color::black()};
  bool userInteractionEnabled = true;
  Drawn<bool> hidden{this, false};

  // Tells the host of this view's window that what it draws changed (nothing when the view is
  // in no window, under a hidden view or covered). Setters of drawn state call it; custom views
  // call it when their own drawn state changes.
  void setNeedsDisplay() const;
  // True when opaque views drawn above this one in its window hide all that it and its
  // subviews draw, so a change here shows nothing until something uncovers it (which asks for
  // display itself). False while this view, an ancestor or a cover moves or fades.
  bool isCovered(Duration now) const;

  const Rect& frame() const { return frame_; }
  void setFrame(const Rect& frame);
  // Own coordinates: the origin is where the content is scrolled to.
  Rect bounds() const { return {boundsOrigin_.x, boundsOrigin_.y, frame_.width, frame_.height}; }
  void setBoundsOrigin(Point origin);
  double alpha() const { return alpha_; }
  void setAlpha(double alpha);
  // Radians, clockwise on screen, about the frame's centre.
  double rotation() const { return rotation_; }
  void setRotation(double radians);

  // Values on screen at loop time `now`; equal to the model values once animations end.
  Rect shownFrame(Duration now) const;
  double shownAlpha(Duration now) const;
  double shownRotation(Duration now) const;
  // True while what this view shows still changes with loop time (a front end keeps painting).
  virtual bool isAnimating(Duration now) const;

  // Tree.
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  View* superview() const { return superview_; }
  Window* window() const;
  void addSubview(std::shared_ptr<View> view);
  void insertSubview(std::shared_ptr<View> view, size_t index);
  void insertSubviewBelow(std::shared_ptr<View> view, const View* sibling);
  void insertSubviewAbove(std::shared_ptr<View> view, const View* sibling);
  void removeFromSuperview();
  void bringSubviewToFront(const View* view);
  bool isDescendantOf(const View* ancestor) const;
  // First match in this view or below, depth first.
  View* viewWithTag(int tag);
  View* viewWithId(const std::string& id);

  // Model-space mapping between this view's coordinates and its window's.
  Affine transformToWindow() const;
  Point convertToWindow(Point p) const { return transformToWindow().apply(p); }
  Point convertFromWindow(Point p) const { return transformToWindow().inverted().apply(p); }
  // The transform from this view's coordinates into its superview's.
  Affine transformToSuperview() const;

  // Touch handling. hitTest takes a point in this view's coordinates and returns the deepest
  // view that takes it: hidden, transparent and non-interactive views let it through.
  virtual View* hitTest(Point p);
  virtual bool pointInside(Point p) const { return bounds().contains(p); }
  // A completed tap at p (own coordinates). True when this view consumed it; otherwise the
  // tap goes on to the superview.
  virtual bool handleTap(Point p);
  // Runs in the keychain flow current when it was added, as a control's action does.
  void addTapGesture(std::function<void()> action);
  std::function<void(Point)> onTouchesBegan;

  // Draws the view's own content (background and border are drawn by the renderer from the
  // properties above).
  virtual void draw(Canvas& canvas) const;
  // Lays out subviews after the size changed.
  virtual void layoutSubviews() {}
  // Text a person would read on this view, for finding it by text; empty when none.
  virtual std::string visibleText() const { return {}; }
  // One line for tree dumps: kind, id, frame and what is safe to print.
  virtual std::string describe() const;
  virtual const char* kind() const { return "View"; }

  // Dump of the tree under this view, one line per view, indented.
  std::string treeDump() const;
  // True for the root view of a controller (those come and go with their controllers; any
  // other view added to a window is an overlay).
  bool isControllerView() const { return controllerView_; }

 protected:
  virtual void didMoveToWindow() {}
  virtual void didAddSubview(View*) {}
  virtual void willRemoveSubview(View*) {}

 private:
  template <class T>
  struct Track {
    T from{};
    AnimationSpec spec;
    bool active = false;
  };
  void attach(std::shared_ptr<View> view, size_t index);
  // The window this view is in, unless a hidden ancestor keeps it from showing.
  const Window* shownWindow() const;
  // Runs `change` (true when what shows changed) on where the view draws, and asks for display
  // when the place it left or the place it took shows.
  template <class Change>
  void moveDrawing(Change change);
  void notifyMovedToWindow();
  void dumpInto(std::string& out, int depth) const;

  Rect frame_;
  Point boundsOrigin_;
  double alpha_ = 1;
  double rotation_ = 0;
  Track<Rect> frameTrack_;
  Track<double> alphaTrack_;
  Track<double> rotationTrack_;
  std::vector<std::shared_ptr<View>> subviews_;
  View* superview_ = nullptr;
  std::vector<std::function<void()>> tapActions_;
  bool controllerView_ = false;

  friend class UiHost;
  friend class ViewController;
};

template <class T>
Drawn<T>& Drawn<T>::operator=(T value) {
  if constexpr (std::equality_comparable<T>) {
    if (value_ == value) return *this;
  }
  value_ = std::move(value);
  owner_->setNeedsDisplay();
  return *this;
}

// The animation that property changes join while UiHost::animate runs its block (null outside).
const AnimationSpec* currentAnimation();
void setCurrentAnimation(const AnimationSpec* spec);

enum class ControlEvent { TouchUpInside, ValueChanged, EditingDidBegin, EditingChanged, EditingDidEnd, PrimaryAction };

// A view that sends actions. A disabled control still takes touches, so nothing under it reacts,
// but sends nothing.
class Control : public View {
 public:
  using View::View;
  Drawn<bool> enabled{this, true};
  Drawn<bool> selected{this, false};
  Drawn<bool> highlighted{this, false};

  void addAction(ControlEvent event, std::function<void()> action);
  void sendActions(ControlEvent event);
  bool handleTap(Point p) override;
  const char* kind() const override { return "Control"; }

 private:
  std::vector<std::pair<ControlEvent, std::function<void()>>> actions_;
};

}  // namespace mvs::ui
