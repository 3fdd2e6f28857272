#include "platform/ui/ui_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "platform/manual_loop.h"
#include "platform/ui/alert.h"
#include "platform/ui/controls.h"

namespace mvs::ui {

namespace {
constexpr const char* kUiHostLogTag = "ui";

// The controller a presentation hangs on: the outermost container of the one asked.
ViewController* presentationOwner(ViewController* vc) {
  while (vc && vc->parentViewController()) vc = vc->parentViewController();
  return vc;
}

// True while `v` or a view under it changes on screen with loop time.
bool animatesOnScreen(const View& v, Duration now) {
  if (v.hidden) return false;
  if (v.View::isAnimating(now)) return true;  // moves or fades
  if (v.alpha() < 0.01) return false;         // neither it nor its subviews show
  if (v.isAnimating(now) && !v.isCovered(now)) return true;
  for (const auto& s : v.subviews())
    if (animatesOnScreen(*s, now)) return true;
  return false;
}

bool coversScreen(const ViewController& vc) {
  return vc.modalPresentationStyle == ModalPresentationStyle::FullScreen &&
         !dynamic_cast<const AlertController*>(&vc);
}
}  // namespace

const char* uiEventKindName(UiEventKind kind) {
  switch (kind) {
    case UiEventKind::Presented: return "presented";
    case UiEventKind::Dismissed: return "dismissed";
    case UiEventKind::PresentRefused: return "present-refused";
    case UiEventKind::Pushed: return "pushed";
    case UiEventKind::Popped: return "popped";
    case UiEventKind::AlertShown: return "alert-shown";
    case UiEventKind::AlertClosed: return "alert-closed";
    case UiEventKind::HudShown: return "hud-shown";
    case UiEventKind::HudHidden: return "hud-hidden";
    case UiEventKind::Toast: return "toast";
    case UiEventKind::OverlayAdded: return "overlay-added";
    case UiEventKind::OverlayRemoved: return "overlay-removed";
    case UiEventKind::KeyboardUp: return "keyboard-up";
    case UiEventKind::KeyboardDown: return "keyboard-down";
    case UiEventKind::TransitionStarted: return "transition-started";
    case UiEventKind::TransitionCompleted: return "transition-completed";
    case UiEventKind::TransitionCancelled: return "transition-cancelled";
    case UiEventKind::IdleTimer: return "idle-timer";
    case UiEventKind::OpenSettings: return "open-settings";
    case UiEventKind::Lifecycle: return "lifecycle";
  }
  return "?";
}

std::string UiEvent::text() const {
  std::string s = uiEventKindName(kind);
  if (!subject.empty()) s += " " + subject;
  if (!detail.empty()) s += " " + detail;
  return s;
}

UiHost::UiHost(platform::MainLoop& loop, platform::DeviceInfo& device, platform::NotificationCenter* notifications,
               std::function<Duration()> now)
    : loop_(loop.link()), device_(device), notifications_(notifications), now_(std::move(now)) {
  if (!now_) {
    // Given the loop itself or a stand-in reaching it through its link.
    auto manualNow = [](platform::MainLoop& l) -> std::optional<Duration> {
      if (auto* manual = dynamic_cast<platform::ManualLoop*>(&l)) return manual->now();
      return std::nullopt;
    };
    std::optional<Duration> first;
    loop.link()->visit([&](platform::MainLoop& l) { first = manualNow(l); });
    if (first) {
      // The loop's clock while the loop lives; where it stood once it has gone.
      now_ = [manualNow, link = loop.link(), last = *first]() mutable {
        link->visit([&](platform::MainLoop& l) { last = manualNow(l).value_or(last); });
        return last;
      };
    } else {
      auto start = std::chrono::steady_clock::now();
      now_ = [start] {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
      };
    }
  }
}

UiHost::~UiHost() {
  // Whatever was read of it before, nothing reaches it through a weak handle from now on: what
  // its going runs (a flow's end, a caller's block) finds it gone.
  self_->host.store(nullptr, std::memory_order_release);
  // Events the closing raises reach no front end and no test hook that may have gone.
  onEvent = nullptr;
  onNeedsDisplay = nullptr;
  // Its windows close first, while the host is whole, as closeWindow closes them: the flows in
  // them end once, as a closed window's do. A window made while they close closes too.
  while (!windows_.empty()) closeWindow(windows_.back().get());
  *alive_ = false;
  // The field with the keyboard points back here; it must not reach this host once it has gone.
  if (firstResponder_) std::exchange(firstResponder_, nullptr)->responderHost_.reset();
  // What it holds ends the flows that wait on it, once, as after a dismissal: it runs on the loop
  // (while the loop lives), where it finds the host gone. The transitions under way stay whole
  // until then, for the animators that hold only their context.
  held_.release(std::make_shared<std::vector<std::shared_ptr<Transition>>>(std::move(running_)));
  for (auto& step : std::exchange(afterDismissal_, {})) loop_.post(std::move(step));
}

Duration UiHost::now() const { return now_(); }

void UiHost::setNeedsDisplay() {
  ++displayRequests_;
  if (onNeedsDisplay) onNeedsDisplay();
}

bool UiHost::showsAnimation(Duration now) const {
  for (const auto& w : windows_)
    if (animatesOnScreen(*w, now)) return true;
  return false;
}

Rect UiHost::screenBounds() const {
  auto m = mainScreen();
  return {0, 0, m.width, m.height};
}

std::shared_ptr<Window> UiHost::makeWindow(double level) {
  auto w = std::make_shared<Window>(*this, screenBounds(), level);
  windows_.push_back(w);
  setNeedsDisplay();
  return w;
}

void UiHost::closeWindow(Window* window) {
  if (!window) return;
  auto listed = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w.get() == window; });
  std::shared_ptr<Window> keep = listed != windows_.end() ? *listed : nullptr;
  if (keyWindow_ == window) keyWindow_ = nullptr;
  if (delegateWindow_ == window) delegateWindow_ = nullptr;
  if (firstResponder_ && firstResponder_->window() == window) setFirstResponder(nullptr);
  // Its screens go with it, each told so (a camera started on appearance stops); the window
  // reaches no host once this one has started to go, so the host takes them down itself.
  if (auto root = window->rootViewController()) takeDownPresented(*root);
  window->setRootViewController(nullptr);
  // So do its pop-ups: what waits on one (a PIN prompt's caller) hears that it went.
  for (const auto& view : std::vector<std::shared_ptr<View>>(window->subviews())) {
    if (Window::isPopup(*view)) view->removeFromSuperview();
  }
  windows_.erase(std::remove(windows_.begin(), windows_.end(), keep), windows_.end());
  setNeedsDisplay();
  // A presentation waiting for a screen of this window to go judges again.
  dismissalEnded();
}

std::vector<Window*> UiHost::windowsFrontToBack() const {
  std::vector<Window*> out;
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) out.push_back(it->get());
  std::stable_sort(out.begin(), out.end(), [](Window* a, Window* b) { return a->level() > b->level(); });
  return out;
}

Window* UiHost::delegateWindow() const {
  if (delegateWindow_) return delegateWindow_;
  return windows_.empty() ? nullptr : windows_.front().get();
}

ViewController* UiHost::topViewController() const {
  Window* w = keyWindow_ ? keyWindow_ : delegateWindow();
  ViewController* vc = w ? w->rootViewController().get() : nullptr;
  while (vc) {
    if (vc->presentedViewController()) {
      vc = vc->presentedViewController();
    } else if (auto* nav = dynamic_cast<NavigationController*>(vc); nav && nav->topViewController()) {
      vc = nav->topViewController();
    } else {
      break;
    }
  }
  return vc;
}

View* UiHost::hitTest(Point p) const {
  for (Window* w : windowsFrontToBack()) {
    if (w->hidden) continue;
    if (View* hit = w->hitTest(w->convertFromWindow(p))) return hit;
  }
  return nullptr;
}

View* UiHost::tapAt(Point p) {
  View* hit = hitTest(p);
  if (!hit) return nullptr;
  auto keep = hit->shared_from_this();
  for (View* v = hit; v; v = v->superview()) {
    if (v->handleTap(v->convertFromWindow(p))) break;
  }
  return hit;
}

void UiHost::animate(Duration duration, const std::function<void()>& changes, std::function<void(bool)> completion,
                     AnimationCurve curve, int repeatCount, bool autoreverse) {
  AnimationSpec spec{now(), std::max(duration, Duration{0}), curve, repeatCount, autoreverse};
  const AnimationSpec* outer = currentAnimation();
  setCurrentAnimation(spec.duration.count() > 0 ? &spec : nullptr);
  if (changes) changes();
  setCurrentAnimation(outer);
  if (!completion || repeatCount <= 0) return;
  // Cut short, it did not finish, when the host went first.
  loop_.postAfter(spec.duration * repeatCount,
                  held([completion = std::move(completion), alive = alive_] { completion(*alive); }));
}

// --- Presentation -----------------------------------------------------------------------

struct UiHost::Transition : TransitionContext, std::enable_shared_from_this<UiHost::Transition> {
  UiHost& owner;
  bool presentation = true;
  bool animated = true;
  bool custom = false;
  bool cancelled = false;
  bool done = false;
  Window* window = nullptr;
  std::shared_ptr<ViewController> from;  // presenting (presentation) / leaving top (dismissal)
  std::shared_ptr<ViewController> to;
  std::vector<std::shared_ptr<ViewController>> chain;  // dismissal: base's presented upwards
  Rect fromInitial;
  ViewController::Completion completion;
  // Dismissals asked for while this one takes their screens: each is done when this one is.
  struct Joined {
    std::weak_ptr<ViewController> asked;
    bool animated;
    ViewController::Completion completion;
  };
  std::vector<Joined> joined;

  // False once the owner has gone: an end that comes later (its animation's) reaches nothing.
  const std::shared_ptr<bool> ownerAlive;

  explicit Transition(UiHost& h) : owner(h), ownerAlive(h.alive_) {}
  // A dismissal that takes `vc` away.
  bool takes(const ViewController* vc) const {
    return std::any_of(chain.begin(), chain.end(), [vc](const auto& p) { return p.get() == vc; });
  }
  ViewController* viewControllerForKey(TransitionKey key) const override {
    return key == TransitionKey::From ? from.get() : to.get();
  }
  View* viewForKey(TransitionKey key) const override {
    auto* vc = viewControllerForKey(key);
    return vc && vc->isViewLoaded() ? vc->viewPointer().get() : nullptr;
  }
  View& containerView() const override { return *window; }
  Rect initialFrame(const ViewController& vc) const override {
    if (&vc == from.get()) return fromInitial;
    return presentation ? Rect{} : window->bounds();
  }
  Rect finalFrame(const ViewController& vc) const override {
    if (&vc == to.get()) return window->bounds();
    return presentation ? window->bounds() : Rect{};
  }
  bool isAnimated() const override { return animated; }
  bool transitionWasCancelled() const override { return cancelled; }
  void cancelInteractiveTransition() override { cancelled = true; }
  UiHost& host() const override { return owner; }
  void completeTransition(bool didComplete) override {
    if (!*ownerAlive) return;
    auto self = shared_from_this();
    // Held until its animator is through, even when it was ended earlier.
    auto& running = owner.running_;
    running.erase(std::remove(running.begin(), running.end(), self), running.end());
    if (done) return;
    done = true;
    if (presentation) {
      owner.finishPresent(self, didComplete && !cancelled);
    } else {
      owner.finishDismiss(self, didComplete && !cancelled);
    }
  }
};

void UiHost::runTransition(const std::shared_ptr<Transition>& t, AnimatedTransitioning* animator) {
  running_.push_back(t);
  if (animator) {
    t->custom = true;
    record(UiEventKind::TransitionStarted, t->presentation ? t->to->name() : t->from->name(),
           t->presentation ? "present" : "dismiss");
    animator->animateTransition(*t);
    return;
  }
  Rect bounds = t->window->bounds();
  View& moving = t->presentation ? t->to->view() : t->from->view();
  bool slide = t->animated && (t->presentation ? coversScreen(*t->to) : coversScreen(*t->from));
  if (t->presentation && slide) moving.setFrame(bounds.offsetBy(0, bounds.height));
  animate(slide ? kPresentDuration : Duration{0},
          [&] {
            if (slide) moving.setFrame(t->presentation ? bounds : bounds.offsetBy(0, bounds.height));
          },
          [t](bool) { t->completeTransition(true); });
}

void UiHost::present(ViewController& presenting, std::shared_ptr<ViewController> controller, bool animated,
                     ViewController::Completion completion) {
  if (!controller) return;
  ViewController* owner = presentationOwner(&presenting);
  auto refuse = [&](const std::string& why) {
    logWarn(kUiHostLogTag, "present of " + controller->name() + " refused: " + why);
    record(UiEventKind::PresentRefused, controller->name(), why);
  };
  // What it presents is going, or is an alert, which is answered before anything comes over
  // what it covers: the presentation waits until that screen has gone, and is judged then over
  // the screens presented meanwhile, in the order they were asked. So a host that logs out and
  // starts the next call as the last one's screens slide away finds both shown, and an alert the
  // library shows after a result (the network alert after the failure callback, a notice's)
  // never has the host's next screen, or a call it starts there, refused: they come once the
  // user has answered it.
  if (ViewController* inWay = owner->presented_.get();
      inWay && (inWay->beingDismissed_ || dynamic_cast<AlertController*>(inWay))) {
    logInfo(kUiHostLogTag, "present of " + controller->name() + " waits for " + inWay->name() +
                               (inWay->beingDismissed_ ? " to be dismissed" : " to be answered"));
    // About to be shown here: a dismissal asked meanwhile comes here, and withdraws it.
    controller->host_ = weak();
    if (!controller->presentationWithdrawn_) controller->presentationWithdrawn_ = std::make_shared<bool>(false);
    // A host gone meanwhile shows nothing: the screen never came, and hears nothing.
    afterDismissal_.push_back([host = weak(), source = presenting.weak_from_this(), waitedFor = inWay->weak_from_this(),
                               controller, withdrawn = controller->presentationWithdrawn_, animated,
                               completion = std::move(completion)]() mutable {
      if (*withdrawn) return;
      if (controller->presentationWithdrawn_ == withdrawn) controller->presentationWithdrawn_.reset();
      UiHost* h = host.lock();
      auto p = source.lock();
      if (!h || !p) return;
      const auto stays = waitedFor.lock();
      ViewController* over = presentationOwner(p.get());
      while (over->presented_ && over->presented_ != stays && !over->presented_->beingDismissed_ &&
             !dynamic_cast<AlertController*>(over->presented_.get()))
        over = over->presented_.get();
      h->present(*over, std::move(controller), animated, std::move(completion));
    });
    return;
  }
  if (owner->presented_) {
    return refuse(owner->name() + " is already presenting " + owner->presented_->name());
  }
  // Whatever it presented would go with it.
  if (owner->beingDismissed_) return refuse(owner->name() + " is being dismissed");
  if (controller->presenting_ || controller->parent_ || controller.get() == owner) {
    return refuse("it is already shown");
  }
  Window* window = owner->isViewLoaded() ? owner->view_->window() : nullptr;
  if (!window) return refuse(owner->name() + " is not in a window");

  auto t = std::make_shared<Transition>(*this);
  t->presentation = true;
  t->animated = animated;
  t->window = window;
  t->from = owner->shared_from_this();
  t->to = controller;
  t->completion = std::move(completion);
  t->fromInitial = owner->view().frame();

  owner->presented_ = controller;
  controller->presenting_ = owner;
  controller->host_ = weak();
  controller->view().setFrame(window->bounds());
  sendWillAppear(*controller, animated);
  if (coversScreen(*controller)) sendWillDisappear(*owner, animated);

  AnimatedTransitioning* animator = nullptr;
  if (animated && controller->transitioningDelegate) {
    animator = controller->transitioningDelegate->animationControllerForPresented(*controller, *owner, presenting);
  }
  if (!animator) {
    movingControllerView_ = true;
    window->addSubview(controller->viewPointer());
    movingControllerView_ = false;
  }
  runTransition(t, animator);
}

void UiHost::finishPresent(const std::shared_ptr<Transition>& t, bool completed) {
  if (!*alive_) return;
  auto& presented = t->to;
  auto& owner = t->from;
  bool covers = coversScreen(*presented);
  movingControllerView_ = true;
  if (completed && presented->beingDismissed_) {
    // Dismissed before it finished coming in: the dismissal owns the views now.
  } else if (completed) {
    if (presented->view_->superview() != t->window) t->window->addSubview(presented->viewPointer());
    if (covers && owner->view_->superview() == t->window) owner->view_->removeFromSuperview();
  } else {
    if (presented->view_->superview()) presented->view_->removeFromSuperview();
    owner->view_->setFrame(t->fromInitial);  // wherever the animator had moved it
  }
  movingControllerView_ = false;
  if (!completed) {
    owner->presented_.reset();  // `presented` is still held by the transition
    presented->presenting_ = nullptr;
    sendWillDisappear(*presented, t->animated);
    sendDidDisappear(*presented, t->animated);
    if (covers) {
      sendWillAppear(*owner, t->animated);
      sendDidAppear(*owner, t->animated);
    }
    record(UiEventKind::TransitionCancelled, presented->name(), "present");
    return;
  }
  if (covers) sendDidDisappear(*owner, t->animated);
  sendDidAppear(*presented, t->animated);
  if (t->custom) record(UiEventKind::TransitionCompleted, presented->name(), "present");
  if (auto* alert = dynamic_cast<AlertController*>(presented.get())) {
    record(UiEventKind::AlertShown, alert->alertTitle());
  } else {
    record(UiEventKind::Presented, presented->name());
  }
  if (t->completion) loop_.post(held(std::move(t->completion)));
}

void UiHost::dismiss(ViewController& controller, bool animated, ViewController::Completion completion) {
  // Its presentations still waiting never come.
  if (auto withdrawn = std::exchange(controller.presentationWithdrawn_, nullptr)) *withdrawn = true;
  ViewController* c = presentationOwner(&controller);
  ViewController* base = c->presented_ ? c : c->presenting_;
  if (!base || !base->presented_) {
    if (completion) loop_.post(held(std::move(completion)));
    return;
  }
  // Screens already going: this dismissal joins the one under way and is done when it is.
  if (auto under = dismissalTaking(base->presented_.get())) {
    under->joined.push_back({controller.weak_from_this(), animated, std::move(completion)});
    return;
  }
  // A dismissal under way higher up ends now, as at the end of its animation; this one takes
  // the screens left.
  for (ViewController* p = base->presented_.get(); p; p = p->presented_.get()) {
    if (auto under = dismissalTaking(p)) {
      under->done = true;
      finishDismiss(under, true);
      break;
    }
  }
  auto t = std::make_shared<Transition>(*this);
  t->presentation = false;
  t->animated = animated;
  for (auto p = base->presented_; p; p = p->presented_) t->chain.push_back(p);
  t->from = t->chain.back();
  t->to = base->shared_from_this();
  t->window = t->from->view_ ? t->from->view_->window() : nullptr;  // the top one is always shown
  if (!t->window) t->window = base->view_ ? base->view_->window() : nullptr;
  if (!t->window) {
    // Nothing on screen to animate: unlink at once.
    base->presented_.reset();
    for (auto& p : t->chain) p->presenting_ = nullptr;
    if (completion) loop_.post(held(std::move(completion)));
    dismissalEnded();
    return;
  }
  t->completion = std::move(completion);
  t->fromInitial = t->from->view().frame();
  for (auto& p : t->chain) p->beingDismissed_ = true;
  bool baseReturns = coversScreen(*t->chain.front());

  sendWillDisappear(*t->from, animated);
  if (baseReturns) sendWillAppear(*base, animated);
  movingControllerView_ = true;
  // Only the top one is seen leaving; the ones between go at once.
  for (size_t i = 0; i + 1 < t->chain.size(); ++i) {
    if (t->chain[i]->view_ && t->chain[i]->view_->superview()) t->chain[i]->view_->removeFromSuperview();
  }
  if (baseReturns && base->view().superview() != t->window) {
    base->view().setFrame(t->window->bounds());
    t->window->insertSubviewBelow(base->viewPointer(), t->from->view_.get());
  }
  movingControllerView_ = false;

  AnimatedTransitioning* animator = nullptr;
  if (animated && t->from->transitioningDelegate) {
    animator = t->from->transitioningDelegate->animationControllerForDismissed(*t->from);
  }
  runTransition(t, animator);
}

void UiHost::finishDismiss(const std::shared_ptr<Transition>& t, bool completed) {
  if (!*alive_) return;
  auto& base = t->to;
  auto& top = t->from;
  bool baseReturned = coversScreen(*t->chain.front());
  movingControllerView_ = true;
  if (!completed) {
    // The leaving screen stays on top, the ones between come back under it.
    if (top->view_->superview() != t->window) t->window->addSubview(top->viewPointer());
    top->view_->setFrame(t->fromInitial);
    for (size_t i = 0; i + 1 < t->chain.size(); ++i) {
      t->window->insertSubviewBelow(t->chain[i]->viewPointer(), top->view_.get());
    }
    if (baseReturned && base->view_->superview() == t->window) base->view_->removeFromSuperview();
    movingControllerView_ = false;
    sendWillAppear(*top, t->animated);
    sendDidAppear(*top, t->animated);
    if (baseReturned) {
      sendWillDisappear(*base, t->animated);
      sendDidDisappear(*base, t->animated);
    }
    for (auto& p : t->chain) p->beingDismissed_ = false;
    record(UiEventKind::TransitionCancelled, top->name(), "dismiss");
    // The screens stay: what joined this dismissal is asked for again, on its own.
    for (auto& j : t->joined) {
      if (auto asked = j.asked.lock()) dismiss(*asked, j.animated, std::move(j.completion));
    }
    dismissalEnded();
    return;
  }
  for (auto& p : t->chain) {
    if (p->view_ && p->view_->superview()) p->view_->removeFromSuperview();
  }
  movingControllerView_ = false;
  if (firstResponder_) {
    for (auto& p : t->chain) {
      if (p->view_ && firstResponder_->isDescendantOf(p->view_.get())) {
        setFirstResponder(nullptr);
        break;
      }
    }
  }
  // Only the links this dismissal took: what the base presents by now is someone else's.
  if (t->takes(base->presented_.get())) base->presented_.reset();
  for (auto& p : t->chain) {
    if (p->presenting_ == base.get() || t->takes(p->presenting_)) p->presenting_ = nullptr;
    if (t->takes(p->presented_.get())) p->presented_.reset();
    p->beingDismissed_ = false;
  }
  sendDidDisappear(*top, t->animated);
  if (baseReturned) sendDidAppear(*base, t->animated);
  if (t->custom) record(UiEventKind::TransitionCompleted, top->name(), "dismiss");
  cancelPresentationsOf(t->chain);
  for (auto it = t->chain.rbegin(); it != t->chain.rend(); ++it) {
    if (auto* alert = dynamic_cast<AlertController*>(it->get())) {
      record(UiEventKind::AlertClosed, alert->alertTitle());
    } else {
      record(UiEventKind::Dismissed, (*it)->name());
    }
  }
  if (t->completion) loop_.post(held(std::move(t->completion)));
  for (auto& j : t->joined) {
    if (j.completion) loop_.post(held(std::move(j.completion)));
  }
  dismissalEnded();
}

std::shared_ptr<UiHost::Transition> UiHost::dismissalTaking(const ViewController* vc) const {
  if (!vc || !vc->beingDismissed_) return nullptr;
  for (const auto& t : running_) {
    if (!t->presentation && !t->done && t->takes(vc)) return t;
  }
  return nullptr;
}

void UiHost::cancelPresentationsOf(const std::vector<std::shared_ptr<ViewController>>& gone) {
  for (auto& t : std::vector<std::shared_ptr<Transition>>(running_)) {
    if (!t->presentation || t->done || std::find(gone.begin(), gone.end(), t->to) == gone.end()) continue;
    // Its own end, still to come, changes nothing: the screen's views and calls are settled.
    t->done = true;
    t->cancelled = true;
    // An animator may have moved the presenting screen's view on its way out.
    if (t->from->view_) t->from->view_->setFrame(t->fromInitial);
    record(UiEventKind::TransitionCancelled, t->to->name(), "present");
  }
}

void UiHost::tellGone(ViewController& vc) {
  using Appearance = ViewController::Appearance;
  const Appearance was = vc.appearance_;
  if (was == Appearance::Appearing || was == Appearance::Shown) sendWillDisappear(vc, false);
  if (was != Appearance::Gone) sendDidDisappear(vc, false);
}

void UiHost::takeDownPresented(ViewController& base) {
  auto keep = base.shared_from_this();
  auto onChain = [&base](const ViewController* vc) {
    for (const ViewController* p = &base; p; p = p->presented_.get())
      if (p == vc) return true;
    return false;
  };
  // Dismissals under way there end now, as they would have at the end of their animation.
  for (bool found = true; found;) {
    found = false;
    for (auto& t : running_) {
      if (t->presentation || t->done || !onChain(t->to.get())) continue;
      auto dismissal = t;
      dismissal->done = true;
      finishDismiss(dismissal, true);
      found = true;
      break;
    }
  }
  std::vector<std::shared_ptr<ViewController>> chain;
  for (auto p = base.presented_; p; p = p->presented_) chain.push_back(p);
  if (chain.empty()) return;
  cancelPresentationsOf(chain);
  using Appearance = ViewController::Appearance;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    ViewController& p = **it;
    const Appearance was = p.appearance_;
    if (was == Appearance::Appearing || was == Appearance::Shown) sendWillDisappear(p, false);
    if (p.view_ && p.view_->superview()) {
      if (firstResponder_ && firstResponder_->isDescendantOf(p.view_.get())) setFirstResponder(nullptr);
      movingControllerView_ = true;
      p.view_->removeFromSuperview();
      movingControllerView_ = false;
    }
    if (p.presenting_) p.presenting_->presented_.reset();  // `chain` still holds it
    p.presenting_ = nullptr;
    p.beingDismissed_ = false;
    if (was != Appearance::Gone) sendDidDisappear(p, false);
    if (auto* alert = dynamic_cast<AlertController*>(&p)) {
      record(UiEventKind::AlertClosed, alert->alertTitle());
    } else {
      record(UiEventKind::Dismissed, p.name());
    }
  }
  dismissalEnded();
}

void UiHost::afterNextDismissal(std::function<void()> action) {
  if (action) afterDismissal_.push_back(std::move(action));
}

void UiHost::dismissalEnded() {
  auto waiting = std::move(afterDismissal_);
  afterDismissal_.clear();
  for (auto& action : waiting) loop_.post(held(std::move(action)));
}

// --- Keyboard and log -------------------------------------------------------------------

void UiHost::setFirstResponder(TextField* field) {
  if (field == firstResponder_) return;
  TextField* old = firstResponder_;
  firstResponder_ = field;
  if (!old && field) record(UiEventKind::KeyboardUp, field->id);
  if (old && !field) record(UiEventKind::KeyboardDown, old->id);
}

void UiHost::waitForKeyboard(TextField& field) { keyboardWaiter_ = field.weak_from_this(); }

void UiHost::stopWaitingForKeyboard(const TextField& field) {
  if (keyboardWaiter_.lock().get() == &field) keyboardWaiter_.reset();
}

void UiHost::popupLeaving() {
  if (keyboardWaiter_.expired()) return;
  auto alive = alive_;
  loop_.post([this, alive] {
    if (*alive) handKeyboardOver();
  });
}

void UiHost::handKeyboardOver() {
  auto field = std::static_pointer_cast<TextField>(keyboardWaiter_.lock());
  if (!field) return;
  Window* w = field->window();
  if (w && w->popupCovers(*field)) return;  // another pop-up is still in front of it
  keyboardWaiter_.reset();
  if (w && w->host() == this && !firstResponder_) field->becomeFirstResponder();
}

void UiHost::record(UiEventKind kind, std::string subject, std::string detail) {
  if (!*alive_) return;
  events_.push_back({now(), kind, std::move(subject), std::move(detail)});
  logDebug(kUiHostLogTag, events_.back().text());
  if (onEvent) onEvent(events_.back());
}

void UiHost::setIdleTimerDisabled(bool disabled) {
  idleTimerDisabled_ = disabled;
  record(UiEventKind::IdleTimer, "application", disabled ? "disabled" : "enabled");
}

void UiHost::openSettings() {
  record(UiEventKind::OpenSettings, "application");
  if (onOpenSettings) onOpenSettings();
}

void UiHost::enterBackground() {
  record(UiEventKind::Lifecycle, "application", kApplicationDidEnterBackgroundNotification);
  if (notifications_) notifications_->post(kApplicationDidEnterBackgroundNotification);
}

void UiHost::enterForeground() {
  record(UiEventKind::Lifecycle, "application", kApplicationWillEnterForegroundNotification);
  if (notifications_) notifications_->post(kApplicationWillEnterForegroundNotification);
}

std::vector<std::string> UiHost::eventTexts() const {
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (auto& e : events_) out.push_back(e.text());
  return out;
}

void WeakHostSlot::set(UiHost* host) {
  std::lock_guard lock(mutex_);
  host_ = host ? host->weak() : WeakHost();
}

UiHost* WeakHostSlot::get() const {
  std::lock_guard lock(mutex_);
  return host_.lock();
}

}  // namespace mvs::ui
