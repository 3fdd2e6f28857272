#include "platform/ui/window.h"

#include "platform/ui/alert.h"
#include "platform/ui/controls.h"
#include "platform/ui/ui_host.h"

namespace mvs::ui {

Window::Window(UiHost& host, Rect frame, double level) : View(frame), host_(host.weak()), level_(level) {}

Window::~Window() = default;

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  // A window whose host has gone only swaps its root: the host took the screens away as it went.
  UiHost* host = this->host();
  // A root moved here from another window leaves that one with its screens: closing or
  // re-rooting that window no longer concerns it.
  if (controller && host) {
    for (const auto& w : host->windows()) {
      if (w.get() != this && w->root_ == controller) {
        w->root_.reset();
        w->rootAppeared_ = false;
      }
    }
  }
  std::shared_ptr<ViewController> old = root_;
  // Screens the old root presents would stay over the new one, taking its taps.
  if (old && old != controller && host) host->takeDownPresented(*old);
  bool was = host && host->movingControllerView_;
  if (host) host->movingControllerView_ = true;
  if (root_ && root_->isViewLoaded() && root_->view_->superview() == this) root_->view_->removeFromSuperview();
  root_ = std::move(controller);
  if (root_) {
    root_->host_ = host_;
    root_->view().setFrame(bounds());
    insertSubview(root_->viewPointer(), 0);
  }
  if (host) host->movingControllerView_ = was;
  if (old == root_) return;
  // As an unanimated presentation that covers the old root: the new one comes, the old one goes.
  std::shared_ptr<ViewController> root = root_;
  rootAppeared_ = root && !hidden;
  if (rootAppeared_) sendWillAppear(*root, false);
  // Only once, and only when it shows: a root its presented screen covers has heard it already.
  if (old) UiHost::tellGone(*old);
  if (root && !hidden) sendDidAppear(*root, false);
}

void Window::makeKeyAndVisible() {
  hidden = false;
  if (UiHost* host = this->host()) host->makeKey(this);
  if (!root_ || rootAppeared_) return;
  rootAppeared_ = true;
  std::shared_ptr<ViewController> root = root_;
  sendWillAppear(*root, false);
  sendDidAppear(*root, false);
}

bool Window::isKeyWindow() const {
  UiHost* host = this->host();
  return host && host->keyWindow() == this;
}

namespace {
std::string overlayName(const View* v) { return v->id.empty() ? v->kind() : v->id; }

bool holdsField(const View& view) {
  if (dynamic_cast<const TextField*>(&view)) return true;
  for (const auto& s : view.subviews()) {
    if (holdsField(*s)) return true;
  }
  return false;
}
}  // namespace

bool Window::isPopup(const View& view) {
  return !view.isControllerView() && !dynamic_cast<const Toast*>(&view);
}

bool Window::popupCovers(const View& view) const {
  if (view.window() != this) return false;
  const View* own = &view;
  while (own->superview() != this) own = own->superview();
  bool inFront = false;
  for (const auto& s : subviews()) {
    if (inFront && isPopup(*s) && !s->hidden && holdsField(*s)) return true;
    inFront = inFront || s.get() == own;
  }
  return false;
}

void Window::didAddSubview(View* view) {
  UiHost* host = this->host();
  if ((host && host->movingControllerView_) || view->isControllerView()) {
    // A screen that arrives while a pop-up is up comes beneath it: the pop-up keeps its place
    // in front of the user, and its keys.
    for (size_t i = 0; i < subviews().size() && subviews()[i].get() != view; ++i) {
      if (isPopup(*subviews()[i])) return insertSubview(view->shared_from_this(), i);
    }
    return;
  }
  if (!host || dynamic_cast<Toast*>(view)) return;
  host->record(UiEventKind::OverlayAdded, overlayName(view));
}

void Window::willRemoveSubview(View* view) {
  UiHost* host = this->host();
  if (!host || host->movingControllerView_ || !isPopup(*view)) return;
  host->record(UiEventKind::OverlayRemoved, overlayName(view));
  host->popupLeaving();
}

}  // namespace mvs::ui
