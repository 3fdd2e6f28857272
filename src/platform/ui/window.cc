#include "platform/ui/window.h"

#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"

namespace mvs::ui {

Window::Window(UiHost& host, Rect frame, double level) : View(frame), host_(host), level_(level) {}

Window::~Window() = default;

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  std::shared_ptr<ViewController> old = root_;
  const bool oldShown = rootAppeared_ && old != controller;
  bool was = host_.movingControllerView_;
  host_.movingControllerView_ = true;
  if (root_ && root_->isViewLoaded() && root_->view_->superview() == this) root_->view_->removeFromSuperview();
  root_ = std::move(controller);
  if (root_) {
    root_->host_ = &host_;
    root_->view().setFrame(bounds());
    insertSubview(root_->viewPointer(), 0);
  }
  host_.movingControllerView_ = was;
  if (old == root_) return;
  // As an unanimated presentation that covers the old root: the new one comes, the old one goes.
  std::shared_ptr<ViewController> root = root_;
  rootAppeared_ = root && !hidden;
  if (rootAppeared_) sendWillAppear(*root, false);
  if (oldShown) {
    sendWillDisappear(*old, false);
    sendDidDisappear(*old, false);
  }
  if (root && !hidden) sendDidAppear(*root, false);
}

void Window::makeKeyAndVisible() {
  hidden = false;
  host_.makeKey(this);
  if (!root_ || rootAppeared_) return;
  rootAppeared_ = true;
  std::shared_ptr<ViewController> root = root_;
  sendWillAppear(*root, false);
  sendDidAppear(*root, false);
}

bool Window::isKeyWindow() const { return host_.keyWindow() == this; }

namespace {
std::string overlayName(const View* v) { return v->id.empty() ? v->kind() : v->id; }
}  // namespace

void Window::didAddSubview(View* view) {
  if (host_.movingControllerView_ || view->isControllerView() || dynamic_cast<Toast*>(view)) return;
  host_.record(UiEventKind::OverlayAdded, overlayName(view));
}

void Window::willRemoveSubview(View* view) {
  if (host_.movingControllerView_ || view->isControllerView() || dynamic_cast<Toast*>(view)) return;
  host_.record(UiEventKind::OverlayRemoved, overlayName(view));
}

}  // namespace mvs::ui
