/*
 * Keeps a tree of view controllers and a navigation stack built on it. A controller's view is
 * loaded on first use, and the host is found by walking up through parents and presenters. A push
 * or pop changes `children_` first; `transition` then sends the "will" calls, orders the views
 * under the bar and animates their frames, and its finish step sends the "did" calls and runs the
 * completion. Parents own children through shared pointers, while `parent_` and `presenting_`
 * point back raw and have to be cleared by hand. The bar is rebuilt from the top controller's
 * items on each stack change.
 */
#include "platform/ui/view_controller.h"

#include <algorithm>

#include "platform/ui/controls.h"
#include "platform/ui/ui_host.h"

namespace mvs::ui {

// Children and a presented controller may have other owners and live on, so their raw pointers
// back to this one are cleared; `host()` and `dismiss()` would otherwise follow them.
ViewController::~ViewController() {
  for (auto& c : children_) c->parent_ = nullptr;
  if (presented_) presented_->presenting_ = nullptr;
}

View& ViewController::view() { return *viewPointer(); }

// `view_` is set before `viewDidLoad`, so that hook may call `view()` freely. An override of
// `loadView` has to assign `view_` before it calls `view()`, or loading starts again without end.
const std::shared_ptr<View>& ViewController::viewPointer() {
  if (!view_) {
    loadView();
    if (!view_) view_ = std::make_shared<View>();
    view_->controllerView_ = true;
    viewDidLoad();
  }
  return view_;
}

void ViewController::loadView() {
  UiHost* h = host();
  view_ = std::make_shared<View>(h ? h->screenBounds() : Rect{});
  view_->backgroundColor = Color::white();
}

void ViewController::present(std::shared_ptr<ViewController> controller, bool animated, Completion completion) {
  if (UiHost* h = host()) h->present(*this, std::move(controller), animated, std::move(completion));
}

void ViewController::dismiss(bool animated, Completion completion) {
  if (UiHost* h = host()) return h->dismiss(*this, animated, std::move(completion));
  // Nothing to take away (never shown, or its host has gone): the completion still runs, once,
  // on the loop of the host it had while that loop lives, else at once.
  if (!completion) return;
  // Walks the same way as `host()`, parent before presenter, and stops at the first controller
  // whose link still yields a loop.
  for (const ViewController* vc = this; vc; vc = vc->parent_ ? vc->parent_ : vc->presenting_) {
    if (auto loop = vc->host_.loop()) {
      // The loop's link outlives it, and drops what is posted once it has gone.
      auto once = std::make_shared<Completion>(std::move(completion));
      // The completion is in shared storage because both the posted closure and this fallback need
      // it; a false result from `post` means it has to run here.
      if (!loop->post([once] { (*once)(); })) (*once)();
      return;
    }
  }
  completion();
}

// The search starts at the parent, so a navigation controller asking gets the one around it, not
// itself.
NavigationController* ViewController::navigationController() const {
  for (ViewController* p = parent_; p; p = p->parent_) {
    if (auto* nav = dynamic_cast<NavigationController*>(p)) return nav;
  }
  return nullptr;
}

void ViewController::addChildViewController(std::shared_ptr<ViewController> child) {
  if (!child || child.get() == this) return;
  // A child has one parent at a time. Adding it again to the same parent moves it to the end of
  // the list.
  if (child->parent_) child->removeFromParentViewController();
  child->parent_ = this;
  children_.push_back(std::move(child));
}

void ViewController::removeFromParentViewController() {
  ViewController* p = parent_;
  if (!p) return;
  // The parent's list may hold the last reference; without this one the erase below could destroy
  // the controller while its own method runs.
  auto self = shared_from_this();
  parent_ = nullptr;
  auto& list = p->children_;
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
}

UiHost* ViewController::host() const {
  if (UiHost* h = host_.lock()) return h;
  if (parent_) return parent_->host();
  if (presenting_) return presenting_->host();
  return nullptr;
}

std::string ViewController::name() const {
  if (!id.empty()) return id;
  if (!title.empty()) return title;
  return kind();
}

// Only children whose loaded view hangs under this controller's view take part, so a child kept
// aside hears no appearance calls.
std::vector<ViewController*> ViewController::appearanceChildren() const {
  std::vector<ViewController*> out;
  for (auto& c : children_) {
    if (c->isViewLoaded() && view_ && c->view_->isDescendantOf(view_.get())) out.push_back(c.get());
  }
  return out;
}

namespace {
template <class F>
void sendDown(ViewController& vc, F call) {
  // The lock gives null for a controller no shared pointer owns, and the calls still go out. The
  // parent hears before its children, which are listed after its call and so reflect what it
  // changed.
  auto keep = vc.weak_from_this().lock();  // a call may release the controller's owner
  call(vc);
  for (auto* c : vc.appearanceChildren()) sendDown(*c, call);
}
}  // namespace

void sendWillAppear(ViewController& vc, bool a) {
  sendDown(vc, [a](ViewController& v) {
    // The state is set before the hook runs. The finish step of `transition` sends "did appear"
    // only if it still reads `Appearing`, so a later "will disappear" cancels that call.
    v.appearance_ = ViewController::Appearance::Appearing;
    v.viewWillAppear(a);
  });
}
void sendDidAppear(ViewController& vc, bool a) {
  sendDown(vc, [a](ViewController& v) {
    v.appearance_ = ViewController::Appearance::Shown;
    v.viewDidAppear(a);
  });
}
void sendWillDisappear(ViewController& vc, bool a) {
  sendDown(vc, [a](ViewController& v) {
    v.appearance_ = ViewController::Appearance::Leaving;
    v.viewWillDisappear(a);
  });
}
void sendDidDisappear(ViewController& vc, bool a) {
  sendDown(vc, [a](ViewController& v) {
    v.appearance_ = ViewController::Appearance::Gone;
    v.viewDidDisappear(a);
  });
}

// --- NavigationBar ----------------------------------------------------------------------

namespace {
std::shared_ptr<View> itemView(const std::shared_ptr<BarButtonItem>& item, const Color& color) {
  if (!item) return nullptr;
  if (item->customView) return item->customView;
  // The width grows with the title: "Back" has 4 characters, so 16 + 8.5 * 4 = 50 points. A custom
  // view keeps its own size.
  auto b = std::make_shared<Button>(Rect{0, 0, 16 + 17 * 0.5 * static_cast<double>(item->title.size()), 44});
  b->id = "nav.item." + item->title;
  b->setTitle(item->title);
  b->setTitleColor(color);
  std::weak_ptr<BarButtonItem> weak = item;
  b->addAction(ControlEvent::TouchUpInside, [weak] {
    // Holding the item through the call matters: the back action pops, which replaces the bar's
    // `leftItem` and may drop the item's last other owner while its action runs.
    if (auto i = weak.lock(); i && i->action) i->action();
  });
  return b;
}
}  // namespace

void NavigationBar::update() {
  for (auto* v : {&leftView_, &rightView_}) {
    // A custom view may have been moved to another superview since the last update; it is taken
    // out only if it is still in this bar.
    if (*v && (*v)->superview() == this) (*v)->removeFromSuperview();
    v->reset();
  }
  double band = statusBarHeight;
  leftView_ = itemView(leftItem, titleColor);
  if (leftView_) {
    Rect f = leftView_->frame();
    leftView_->setFrame({8, band + (kHeight - f.height) / 2, f.width, f.height});
    addSubview(leftView_);
  }
  rightView_ = itemView(rightItem, titleColor);
  if (rightView_) {
    Rect f = rightView_->frame();
    // Placed from the bar's width at this moment: with a width of 375 and an item 50 wide, x is
    // 375 - 8 - 50 = 317.
    rightView_->setFrame({frame().width - 8 - f.width, band + (kHeight - f.height) / 2, f.width, f.height});
    addSubview(rightView_);
  }
}

void NavigationBar::draw(Canvas& canvas) const {
  canvas.roundedRect(bounds(), 0, barTintColor.get().withAlpha(translucent ? 0.85 : 1.0));
  if (title.get().empty()) return;
  Font font = Font::boldSystem(17);
  // The title is centred over the full bar width, whatever room the items take, and vertically in
  // the band below the status bar.
  canvas.text({0, statusBarHeight + (kHeight - textMeasurer().lineHeight(font)) / 2, frame().width,
               textMeasurer().lineHeight(font)},
              title, font, titleColor, TextAlignment::Center);
}

// --- NavigationController ----------------------------------------------------------------

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
  // This only records the child; its view is loaded and placed when `loadView` runs.
  if (root) addChildViewController(std::move(root));
}

NavigationBar& NavigationController::navigationBar() {
  view();
  return *bar_;
}

void NavigationController::loadView() {
  UiHost* h = host();
  Rect screen = h ? h->screenBounds() : Rect{0, 0, 375, 667};
  double status = h ? h->mainScreen().statusBarHeight : 20;
  auto root = std::make_shared<View>(screen);
  bar_ = std::make_shared<NavigationBar>(Rect{0, 0, screen.width, status + NavigationBar::kHeight});
  bar_->id = "nav.bar";
  bar_->statusBarHeight = status;
  // Has to come before `contentFrame()`, which calls `view()` and would enter `loadView` again
  // while `view_` is null.
  view_ = root;
  root->addSubview(bar_);
  if (auto* top = topViewController()) {
    top->view().setFrame(contentFrame());
    root->insertSubviewBelow(top->viewPointer(), bar_.get());
  }
  updateNavigationBar();
}

// Content starts below the bar only when the bar is visible and opaque. In a view 667 high, an
// opaque bar of 60 leaves y 60 and height 607; a hidden or translucent bar gives the full 667.
Rect NavigationController::contentFrame() {
  View& v = view();
  double top = (!barHidden_ && !bar_->translucent) ? bar_->frame().height : 0;
  return {0, top, v.frame().width, v.frame().height - top};
}

void NavigationController::setNavigationBarHidden(bool hidden) {
  // Set first, because `navigationBar()` may load the view, and loading sizes the top screen from
  // this flag.
  barHidden_ = hidden;
  navigationBar().hidden = hidden;
  if (auto* top = topViewController(); top && top->isViewLoaded()) top->view().setFrame(contentFrame());
}

void NavigationController::updateNavigationBar() {
  if (!bar_) return;
  auto* top = topViewController();
  bar_->title = top ? top->title : std::string();
  bar_->leftItem = top ? top->leftBarButtonItem : nullptr;
  bar_->rightItem = top ? top->rightBarButtonItem : nullptr;
  if (top && !bar_->leftItem && !top->hidesBackButton && children_.size() > 1) {
    // The stock back control: pops one screen.
    auto back = std::make_shared<BarButtonItem>();
    back->title = "Back";
    // Captures a raw `this`: a shared pointer would make a cycle from the controller through bar,
    // item and action back to itself.
    back->action = [this] { popViewController(true); };
    bar_->leftItem = back;
  }
  bar_->update();
  // The bar's height may count differently now, so the top view is fitted again, but only while it
  // sits directly in this stack's view.
  if (top && top->isViewLoaded() && top->view_->superview() == view_.get()) top->view_->setFrame(contentFrame());
}

std::vector<ViewController*> NavigationController::appearanceChildren() const {
  if (auto* top = topViewController()) return {top};
  return {};
}

// The caller has already changed `children_`, so `to` is the top here and the bar update and
// finish step read the new stack. `from` is null when pushing onto an empty stack. `leaving` keeps
// popped controllers alive until the finish step is released.
void NavigationController::transition(ViewController* from, ViewController* to, bool push, bool animated,
                                      std::vector<std::shared_ptr<ViewController>> leaving, Completion completion) {
  View& root = view();
  Rect content = contentFrame();
  to->view().setFrame(content);
  // Forward, the arriving screen hears first; going back, the leaving one does.
  if (push) sendWillAppear(*to, animated);
  if (from) sendWillDisappear(*from, animated);
  if (!push) sendWillAppear(*to, animated);
  root.insertSubviewBelow(to->viewPointer(), bar_.get());
  if (!push && from) root.insertSubviewBelow(from->viewPointer(), bar_.get());  // leaving one on top
  updateNavigationBar();
  UiHost* h = host();
  auto self = std::static_pointer_cast<NavigationController>(shared_from_this());
  auto fromKeep = from ? from->shared_from_this() : nullptr;
  auto toKeep = to->shared_from_this();
  auto finish = [self, fromKeep, toKeep, push, animated, leaving = std::move(leaving),
                 completion = std::move(completion)](bool) {
    // If a pop starts before a push has ended, the screen being covered is the top again, and its
    // view has to stay.
    if (fromKeep && fromKeep->view_ && fromKeep.get() != self->topViewController()) {
      fromKeep->view_->removeFromSuperview();
    }
    if (fromKeep) sendDidDisappear(*fromKeep, animated);
    // A screen taken away (or covered) while it came in has heard it go: it did not appear.
    if (toKeep->appearance_ == Appearance::Appearing) sendDidAppear(*toKeep, animated);
    if (UiHost* host = self->host()) {
      // Both pop paths pass a leaving controller, so `fromKeep` is set whenever `push` is false.
      host->record(push ? UiEventKind::Pushed : UiEventKind::Popped, push ? toKeep->name() : fromKeep->name());
    }
    if (completion) completion();
  };
  if (!h) {
    finish(true);
    return;
  }
  if (animated && from) {
    // The start position is set outside the animation block and after the bar update, which resets
    // the frame to `content`. At width 375, a push brings the new screen from x 375 to 0 while the
    // old one goes to -112.5; a pop runs the same path backwards.
    to->view().setFrame(push ? content.offsetBy(content.width, 0) : content.offsetBy(-0.3 * content.width, 0));
  }
  h->animate(animated && from ? kPushDuration : Duration{0}, [&] {
    if (!animated || !from) return;
    to->view().setFrame(content);
    from->view().setFrame(push ? content.offsetBy(-0.3 * content.width, 0) : content.offsetBy(content.width, 0));
  }, std::move(finish));
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> vc, bool animated,
                                              Completion completion) {
  if (!vc || vc->parent_ || vc->presenting_) return;
  // Read before the add, which puts the new controller at the end of the stack.
  ViewController* from = topViewController();
  addChildViewController(vc);
  if (!isViewLoaded()) {  // shown when the stack's view loads
    if (completion) completion();
    return;
  }
  // The controller already has its parent here, so its `loadView` can reach the host for the
  // screen size.
  vc->view();  // loads before any appearance call
  transition(from, vc.get(), true, animated, {}, std::move(completion));
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated, Completion completion) {
  if (children_.size() < 2) return nullptr;
  auto leaving = children_.back();
  children_.pop_back();
  // From here on the leaving controller no longer finds this stack through
  // `navigationController()`, not even in its disappearance calls.
  leaving->parent_ = nullptr;
  if (isViewLoaded()) {
    transition(leaving.get(), topViewController(), false, animated, {leaving}, std::move(completion));
  } else if (completion) {
    completion();
  }
  return leaving;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewController(bool animated,
                                                                                            Completion completion) {
  if (children_.size() < 2) return {};
  // With a stack of A, B, C, D this takes B, C, D: B and C are detached at once, and D is the one
  // that moves away to show A.
  std::vector<std::shared_ptr<ViewController>> gone(children_.begin() + 1, children_.end());
  children_.resize(1);
  for (auto& g : gone) g->parent_ = nullptr;
  // The ones between leave without a word; only the top is seen going.
  for (size_t i = 0; i + 1 < gone.size(); ++i) {
    if (gone[i]->view_) gone[i]->view_->removeFromSuperview();
  }
  if (isViewLoaded()) {
    transition(gone.back().get(), topViewController(), false, animated, gone, std::move(completion));
  } else if (completion) {
    completion();
  }
  return gone;
}

// Swaps the stack with no animation and no appearance calls. `stack` keeps controllers found in
// both old and new lists alive across the clear.
void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> stack) {
  for (auto& c : children_) {
    c->parent_ = nullptr;
    if (c->view_ && view_ && c->view_->superview() == view_.get()) c->view_->removeFromSuperview();
  }
  children_.clear();
  // Null entries are skipped, and a repeated controller keeps its last place: A, B, A becomes B,
  // A.
  for (auto& c : stack) addChildViewController(c);
  // Tests `view_` rather than calling `view()`, so an unloaded stack stays unloaded and `loadView`
  // places the top later.
  if (auto* top = topViewController(); top && view_) {
    top->view().setFrame(contentFrame());
    view_->insertSubviewBelow(top->viewPointer(), bar_.get());
  }
  updateNavigationBar();
}

}  // namespace mvs::ui
