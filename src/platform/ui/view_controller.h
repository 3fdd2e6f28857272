// Screens: a controller owns a view that it loads when first asked for, and hears when it
// appears and disappears. Controllers nest as navigation stacks, presented controllers and
// children; presentation and transitions run through the UiHost on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/view.h"
#include "platform/ui/weak_host.h"

namespace mvs::ui {

class NavigationController;
class TransitioningDelegate;
class UiHost;

// An item of a navigation bar: a title, or a custom view (typically a button with its own
// action).
struct BarButtonItem {
  std::string title;
  std::shared_ptr<View> customView;
  std::function<void()> action;  // for a title item
};

enum class ModalPresentationStyle {
  FullScreen,      // covers the presenting screen, which leaves the window until dismissal
  OverFullScreen,  // drawn over the presenting screen, which stays (alerts)
};

enum class InterfaceOrientation { Unknown = 0, Portrait = 1, PortraitUpsideDown = 2, LandscapeLeft = 4, LandscapeRight = 3 };
// Orientation masks: one bit per orientation value.
inline constexpr unsigned kOrientationMaskPortrait = 1u << 1;
inline constexpr unsigned kOrientationMaskAllButUpsideDown = (1u << 1) | (1u << 3) | (1u << 4);

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  using Completion = std::function<void()>;

  ViewController() = default;
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  std::string id;  // names the controller in the event log; not shown
  std::string title;
  std::shared_ptr<BarButtonItem> leftBarButtonItem;
  std::shared_ptr<BarButtonItem> rightBarButtonItem;
  // On a navigation stack: no stock back control when there is no left item.
  bool hidesBackButton = false;
  ModalPresentationStyle modalPresentationStyle = ModalPresentationStyle::FullScreen;
  // Not owned: the delegate outlives the presentations it animates.
  TransitioningDelegate* transitioningDelegate = nullptr;

  // The view, loaded (loadView, then viewDidLoad) on first use.
  View& view();
  const std::shared_ptr<View>& viewPointer();
  bool isViewLoaded() const { return view_ != nullptr; }

  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}

  virtual bool shouldAutorotate() const { return true; }
  virtual unsigned supportedInterfaceOrientations() const { return kOrientationMaskAllButUpsideDown; }
  virtual InterfaceOrientation preferredInterfaceOrientationForPresentation() const {
    return InterfaceOrientation::Portrait;
  }

  // Presents on this controller; refused (with a log line and an event) when this controller
  // already presents one. The completion runs on the loop after the transition.
  void present(std::shared_ptr<ViewController> controller, bool animated, Completion completion = {});
  // Dismisses the controller this one presents, or else this one, with everything above it; a
  // presentation of this one that still waits is withdrawn. The completion runs once on the loop
  // whatever there was to dismiss (at once when no host ever showed this controller, or once the
  // loop of the one that did has gone).
  void dismiss(bool animated, Completion completion = {});
  ViewController* presentedViewController() const { return presented_.get(); }
  ViewController* presentingViewController() const { return presenting_; }
  // True from the start of its dismissal until the dismissal ends.
  bool isBeingDismissed() const { return beingDismissed_; }

  NavigationController* navigationController() const;
  ViewController* parentViewController() const { return parent_; }
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  // Containment: the child's view is the parent's business to place; appearance calls are
  // passed on to children while their views are in the parent's view.
  void addChildViewController(std::shared_ptr<ViewController> child);
  void removeFromParentViewController();

  // The host of the window this controller is (or is about to be) shown in; null once that
  // host has gone.
  UiHost* host() const;
  // The id, else the title, else the kind: what logs call this controller.
  std::string name() const;
  virtual const char* kind() const { return "ViewController"; }

  // Controllers that hear this one's appearance calls too (a stack's top, children).
  virtual std::vector<ViewController*> appearanceChildren() const;

 protected:
  // For loadView overrides: installs the controller's view.
  void setView(std::shared_ptr<View> view) { view_ = std::move(view); }
  // Containers (navigation) own their children through the same list.
  std::vector<std::shared_ptr<ViewController>> children_;

 private:
  friend class UiHost;
  friend class Window;
  friend class NavigationController;
  friend void sendWillAppear(ViewController& vc, bool animated);
  friend void sendDidAppear(ViewController& vc, bool animated);
  friend void sendWillDisappear(ViewController& vc, bool animated);
  friend void sendDidDisappear(ViewController& vc, bool animated);
  // The last appearance call heard, so a screen taken away at once hears only what it has not
  // heard of its going.
  enum class Appearance { Gone, Appearing, Shown, Leaving };
  Appearance appearance_ = Appearance::Gone;
  std::shared_ptr<View> view_;
  std::shared_ptr<ViewController> presented_;
  ViewController* presenting_ = nullptr;
  ViewController* parent_ = nullptr;
  bool beingDismissed_ = false;
  // Set while presentations of this controller wait; a dismissal withdraws them.
  std::shared_ptr<bool> presentationWithdrawn_;
  WeakHost host_;
};

// Appearance calls on a controller and the ones that hear them with it.
void sendWillAppear(ViewController& vc, bool animated);
void sendDidAppear(ViewController& vc, bool animated);
void sendWillDisappear(ViewController& vc, bool animated);
void sendDidDisappear(ViewController& vc, bool animated);

// The bar at the top of a navigation controller: status bar area plus a 44-point band with
// the title and the top screen's items.
class NavigationBar : public View {
 public:
  static constexpr double kHeight = 44;
  using View::View;
  Drawn<Color> barTintColor{this, Color::rgb(0xF7F7F7)};
  Drawn<Color> titleColor{this, Color::black()};
  Drawn<bool> translucent{this, true};
  Drawn<double> statusBarHeight{this, 20};
  Drawn<std::string> title{this};
  std::shared_ptr<BarButtonItem> leftItem;
  std::shared_ptr<BarButtonItem> rightItem;

  // Rebuilds the title and item views from the fields above.
  void update();
  void layoutSubviews() override { update(); }
  void draw(Canvas& canvas) const override;
  std::string visibleText() const override { return title; }
  const char* kind() const override { return "NavigationBar"; }

 private:
  std::shared_ptr<View> leftView_;
  std::shared_ptr<View> rightView_;
};

class NavigationController : public ViewController {
 public:
  static constexpr Duration kPushDuration{350};

  explicit NavigationController(std::shared_ptr<ViewController> root = nullptr);

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return children_; }
  ViewController* topViewController() const { return children_.empty() ? nullptr : children_.back().get(); }
  // Push: the new controller loads, new will-appear, old will-disappear, the slide, old
  // did-disappear, new did-appear, then the completion.
  void pushViewController(std::shared_ptr<ViewController> vc, bool animated, Completion completion = {});
  // Pop: old will-disappear, new will-appear, the slide, old did-disappear, new did-appear.
  // Nothing happens (nullptr) at the root.
  std::shared_ptr<ViewController> popViewController(bool animated, Completion completion = {});
  // The controllers taken off, bottom first. Only the top one sees disappear calls.
  std::vector<std::shared_ptr<ViewController>> popToRootViewController(bool animated, Completion completion = {});
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> stack);

  NavigationBar& navigationBar();
  // Opaque: content starts under the bar (status bar + 44); translucent or hidden: at 0.
  void setNavigationBarHidden(bool hidden);
  bool isNavigationBarHidden() const { return barHidden_; }
  Rect contentFrame();
  // Refreshes the bar from the top controller's title and items, and the top's frame from the
  // bar (after changing either).
  void updateNavigationBar();

  void loadView() override;
  const char* kind() const override { return "NavigationController"; }
  std::vector<ViewController*> appearanceChildren() const override;

 private:
  void transition(ViewController* from, ViewController* to, bool push, bool animated,
                  std::vector<std::shared_ptr<ViewController>> leaving, Completion completion);
  std::shared_ptr<NavigationBar> bar_;
  bool barHidden_ = false;
};

// --- Custom transitions -------------------------------------------------------------------

class TransitionContext;

class AnimatedTransitioning {
 public:
  virtual ~AnimatedTransitioning() = default;
  virtual Duration transitionDuration(TransitionContext& context) = 0;
  // Moves the views (through UiHost::animate) and calls completeTransition when done.
  virtual void animateTransition(TransitionContext& context) = 0;
};

class TransitioningDelegate {
 public:
  virtual ~TransitioningDelegate() = default;
  // Null: the standard upward slide (down on dismissal).
  virtual AnimatedTransitioning* animationControllerForPresented(ViewController& /*presented*/,
                                                                 ViewController& /*presenting*/,
                                                                 ViewController& /*source*/) {
    return nullptr;
  }
  virtual AnimatedTransitioning* animationControllerForDismissed(ViewController& /*dismissed*/) { return nullptr; }
};

enum class TransitionKey { From, To };

class TransitionContext {
 public:
  virtual ~TransitionContext() = default;
  virtual ViewController* viewControllerForKey(TransitionKey key) const = 0;
  virtual View* viewForKey(TransitionKey key) const = 0;
  virtual View& containerView() const = 0;
  virtual Rect initialFrame(const ViewController& vc) const = 0;
  virtual Rect finalFrame(const ViewController& vc) const = 0;
  virtual bool isAnimated() const = 0;
  virtual bool transitionWasCancelled() const = 0;
  // Ends the transition: true when it went through, false when it was cancelled. Only the
  // first call counts.
  virtual void completeTransition(bool didComplete) = 0;
  // Marks the transition cancelled (the hook tests use for an interrupted transition).
  virtual void cancelInteractiveTransition() = 0;
  virtual UiHost& host() const = 0;
};

}  // namespace mvs::ui
