// The host of the screens: windows and the key window, the main screen, presentation, the
// animation clock and the ordered event log that tests assert on. One per process in a host
// app, one per test; everything runs on its main loop.
//
// A host application may let go of its screen host, its loop, the root controllers it keeps, the
// windows makeWindow gave it and the Qt widget that shows them (ui::qt::ScreenWidget) in any
// order; every order is safe (the device and the notification centre it made the screen host
// with go after the screen host).
// - The screen host reaches its loop only through the loop's link: once the loop has gone, its
//   loop time stands where it was and what it posts or sets on the loop is dropped.
// - A screen host that goes closes its windows first, as closeWindow does, so the flows shown in
//   them end once, as a closed window's do (their ends reach the loop while it lives). Windows
//   and controllers kept beyond it reach no host: what is drawn or let go in them reaches
//   nothing.
// - A window or a root let go first is only let go: the screen host keeps its windows until they
//   close, and a window its root.
// What outlives the call that gave it a screen host or a loop holds weak() and the loop's link,
// never the host or the loop.
// - From the moment the screen host starts to go, its weak handles read "gone", and the work it
//   holds (HeldWork: the completions of its presentations, dismissals and animations, the steps
//   waiting for a dismissal) is handed to the loop, where each runs once, on a host that has
//   gone: the flows that wait end as a closed window's do, and an end a person started in the
//   same turn (a cancel tapped, an alert answered) is the end its caller hears.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_info.h"
#include "platform/main_loop.h"
#include "platform/notification_center.h"
#include "platform/ui/held_work.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/weak_host.h"
#include "platform/ui/window.h"

namespace mvs::ui {

class TextField;

enum class UiEventKind {
  Presented,
  Dismissed,
  PresentRefused,
  Pushed,
  Popped,
  AlertShown,
  AlertClosed,
  HudShown,
  HudHidden,
  Toast,
  OverlayAdded,
  OverlayRemoved,
  KeyboardUp,
  KeyboardDown,
  TransitionStarted,
  TransitionCompleted,
  TransitionCancelled,
  IdleTimer,      // detail "disabled" or "enabled"
  OpenSettings,   // the system settings page for this application
  Lifecycle,      // detail: the notification posted
};

// Application lifecycle notifications, posted through the host's NotificationCenter.
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackground";
inline constexpr const char* kApplicationWillEnterForegroundNotification = "ApplicationWillEnterForeground";
const char* uiEventKindName(UiEventKind kind);

struct UiEvent {
  Duration time;        // loop time
  UiEventKind kind;
  std::string subject;  // the controller's or view's name; never typed text
  std::string detail;

  // "kind subject" (and " detail" when there is one), for exact sequence checks.
  std::string text() const;
};

class UiHost {
 public:
  // The standard presentation slide.
  static constexpr Duration kPresentDuration{300};

  // Loop time comes from `now` when given, else from the loop when it is a ManualLoop (standing
  // where it was once that loop has gone), else from a steady clock started with the host. The
  // device and the notification centre outlive the host.
  UiHost(platform::MainLoop& loop, platform::DeviceInfo& device, platform::NotificationCenter* notifications = nullptr,
         std::function<Duration()> now = {});
  // Reads "gone" to its weak handles, closes its windows, then hands the work it holds to the
  // loop, to run once there.
  ~UiHost();
  UiHost(const UiHost&) = delete;
  UiHost& operator=(const UiHost&) = delete;

  // The loop, reached through its link: what is posted or set on it once it has gone is
  // dropped. Its link() is the loop's own.
  platform::MainLoop& loop() const { return loop_; }
  // A reference that reads "gone" as the host starts to go, for what may outlive it: a delayed
  // presentation, the controllers it shows.
  WeakHost weak() const { return WeakHost(self_); }
  platform::DeviceInfo& device() const { return device_; }
  platform::NotificationCenter* notifications() const { return notifications_; }
  Duration now() const;

  // The system version screens compare against for their version gates.
  std::string systemVersion = "11.0";

  // --- Screen and windows ---
  platform::ScreenMetrics mainScreen() const { return device_.screen(); }
  Rect screenBounds() const;
  InterfaceOrientation statusBarOrientation = InterfaceOrientation::Portrait;
  // A window covering the screen at a level; the host keeps it until closeWindow.
  std::shared_ptr<Window> makeWindow(double level = WindowLevel::Normal);
  // The window goes with its screens: its root leaves it as setRootViewController(nullptr)
  // takes it, its pop-ups leave it, and what waits for a dismissal judges again.
  void closeWindow(Window* window);
  // Windows front to back: higher level first, later-made first within a level.
  std::vector<Window*> windowsFrontToBack() const;
  const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }
  Window* keyWindow() const { return keyWindow_; }
  void makeKey(Window* window) { keyWindow_ = window; }
  // The application delegate's window, where toasts go; the first window made unless set.
  Window* delegateWindow() const;
  void setDelegateWindow(Window* window) { delegateWindow_ = window; }
  // The controller on top of the key window: its root, through presented controllers (alerts
  // included) and navigation stacks.
  ViewController* topViewController() const;

  // --- Touches ---
  // The view that takes a touch at a screen point, windows front to back; null when none.
  View* hitTest(Point screenPoint) const;
  // Delivers a tap at a screen point; the view that took it, or null.
  View* tapAt(Point screenPoint);

  // --- Animations ---
  // Runs `changes` now; frame, alpha and rotation set inside it move over `duration` on screen.
  // The completion runs on the loop when the animation ends (never for one that repeats
  // forever), or, told false, once the host has gone before that. A zero duration still
  // completes through the loop.
  void animate(Duration duration, const std::function<void()>& changes, std::function<void(bool)> completion = {},
               AnimationCurve curve = AnimationCurve::EaseInOut, int repeatCount = 1, bool autoreverse = false);

  // --- Display ---
  // Something in a window changed what it draws (views call this through setNeedsDisplay).
  // Cheap and repeatable: a front end coalesces the calls into one repaint per display frame.
  void setNeedsDisplay();
  // True while something a person can see changes with loop time (a front end keeps painting):
  // an animation in a hidden or see-through view, or under opaque views, does not count.
  bool showsAnimation(Duration now) const;
  // How many times the screens asked for display; tests check that an idle screen asks nothing.
  long long displayRequests() const { return displayRequests_; }
  // The front end's hook: mark the picture stale and make sure a frame is coming.
  std::function<void()> onNeedsDisplay;

  // --- Presentation (ViewController::present and dismiss come here) ---
  // Refused (with a log line and an event) when the controller that would present is presenting
  // already, is in no window, or is on its way out (it, or a screen it sits in, is being
  // dismissed). While what it presents is being dismissed, or is an alert, the presentation
  // waits until that screen has gone (the alert answered) and is judged then, over the screens
  // presented meanwhile.
  void present(ViewController& presenting, std::shared_ptr<ViewController> controller, bool animated,
               ViewController::Completion completion);
  // A dismissal of screens already being dismissed joins that dismissal: its completion runs
  // when that one ends. One of screens above it that are already going ends that one at once.
  // One of a controller whose presentation waits withdraws that presentation; with nothing to
  // take away, the completion still runs on the loop.
  void dismiss(ViewController& controller, bool animated, ViewController::Completion completion);
  // Runs `action` on the loop once the next dismissal has ended (or been cancelled), after that
  // dismissal's completion: how a presentation waits for the screen in its way to go. Once the
  // host has started to go it runs there all the same, with the host gone: it holds nothing of
  // the host but its weak handle.
  void afterNextDismissal(std::function<void()> action);
  // How many steps wait for the next dismissal to end (a presentation waiting behind an alert
  // among them): what a test waits on for a flow to reach its wait.
  size_t stepsAwaitingDismissal() const { return afterDismissal_.size(); }

  // --- Keyboard ---
  TextField* firstResponder() const { return firstResponder_; }
  void setFirstResponder(TextField* field);
  bool keyboardVisible() const { return firstResponder_ != nullptr; }
  // A field that a pop-up covers does not take the keyboard (keys meant for the pop-up never
  // reach it): it waits, and takes the keyboard once no pop-up covers it, unless another field
  // has taken it by then. Only the last field that asked waits; resigning ends its wait.
  void waitForKeyboard(TextField& field);
  void stopWaitingForKeyboard(const TextField& field);

  // --- Application ---
  // Whether the device may lock itself while the application is idle.
  bool idleTimerDisabled() const { return idleTimerDisabled_; }
  void setIdleTimerDisabled(bool disabled);
  // Opens this application's page of the system settings; a host hooks it, the log shows it.
  void openSettings();
  std::function<void()> onOpenSettings;
  // The application went to the background or is coming back: posted to the observers of the
  // host's NotificationCenter (a host, a test, or a front end on minimise calls these).
  void enterBackground();
  void enterForeground();

  // --- Event log ---
  void record(UiEventKind kind, std::string subject, std::string detail = {});
  const std::vector<UiEvent>& events() const { return events_; }
  std::vector<std::string> eventTexts() const;
  void clearEvents() { events_.clear(); }
  // Called after every recorded event (a front end repaints, a test may trace).
  std::function<void(const UiEvent&)> onEvent;

 private:
  struct Transition;
  void finishPresent(const std::shared_ptr<Transition>& t, bool completed);
  void finishDismiss(const std::shared_ptr<Transition>& t, bool completed);
  // The dismissal under way that takes `vc`, if any.
  std::shared_ptr<Transition> dismissalTaking(const ViewController* vc) const;
  // Ends, as cancelled, the presentations of `gone` still coming in: their screens went first.
  void cancelPresentationsOf(const std::vector<std::shared_ptr<ViewController>>& gone);
  // Takes away at once, without animation, everything `base` presents (a root leaving its
  // window): transitions under way there end first, then each screen, from the top, hears what
  // it has not yet heard of its going and leaves the window.
  void takeDownPresented(ViewController& base);
  // A controller leaving without a transition: will and did disappear, or only what it has not
  // heard yet; nothing when it was not showing.
  static void tellGone(ViewController& vc);
  void runTransition(const std::shared_ptr<Transition>& t, AnimatedTransitioning* animator);
  // A pop-up is leaving its window: once it has gone, the waiting field may take the keyboard.
  void popupLeaving();
  void handKeyboardOver();
  void dismissalEnded();
  // The loop task for work the host leaves there: it runs once, should the host go first too.
  platform::Task held(std::function<void()> work) { return held_.hold(std::move(work)); }

  mutable platform::LinkedLoop loop_;
  platform::DeviceInfo& device_;
  platform::NotificationCenter* notifications_;
  std::function<Duration()> now_;
  std::vector<std::shared_ptr<Window>> windows_;
  Window* keyWindow_ = nullptr;
  Window* delegateWindow_ = nullptr;
  TextField* firstResponder_ = nullptr;
  std::weak_ptr<View> keyboardWaiter_;
  bool idleTimerDisabled_ = false;
  long long displayRequests_ = 0;
  std::vector<UiEvent> events_;
  // Transitions under way, until their animation is through even when they were ended earlier:
  // custom animators hold only a reference to their context, which the host keeps alive.
  std::vector<std::shared_ptr<Transition>> running_;
  std::vector<std::function<void()>> afterDismissal_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<WeakHost::Link> self_ = std::make_shared<WeakHost::Link>(this, loop_.link());
  HeldWork held_{loop_.link()};
  bool movingControllerView_ = false;  // controller views are no overlays
  friend class Window;
};

// A screen host kept weakly, set and read from any thread: what a library keeps of the host its
// latest call was given, read as null once that host has gone.
class WeakHostSlot {
 public:
  void set(UiHost* host);
  UiHost* get() const;

 private:
  mutable std::mutex mutex_;
  WeakHost host_;
};

}  // namespace mvs::ui
