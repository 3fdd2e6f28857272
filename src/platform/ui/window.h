// A window: the root of one view tree, at a level (normal, status bar, alert) among the host's
// windows, with a root controller whose view fills it.
#pragma once

#include <memory>

#include "platform/ui/view.h"
#include "platform/ui/weak_host.h"

namespace mvs::ui {

class UiHost;
class ViewController;

struct WindowLevel {
  static constexpr double Normal = 0;
  static constexpr double StatusBar = 1000;
  static constexpr double Alert = 2000;
};

class Window : public View {
 public:
  // Use UiHost::makeWindow, which lists the window with the host.
  Window(UiHost& host, Rect frame, double level);
  ~Window() override;

  // The host while it lives; null once it has gone (it closed the window as it went).
  UiHost* host() const { return host_.lock(); }
  double level() const { return level_; }

  // Puts the controller's view in the window (replacing the previous root's view). Everything
  // the previous root presents is dismissed at once, without animation, from the top. In a shown
  // window the new root hears it appear; the previous root hears it disappear once, when it was
  // showing. A controller that was another window's root stops being that window's.
  void setRootViewController(std::shared_ptr<ViewController> controller);
  const std::shared_ptr<ViewController>& rootViewController() const { return root_; }
  // Shows the window and makes it the key window, where pop-ups go; a root that has not yet
  // appeared hears it appear.
  void makeKeyAndVisible();
  bool isKeyWindow() const;

  // A view added to the window itself, other than a controller's view or a toast: a pop-up
  // (a PIN prompt, a sheet). Screens placed in the window later go beneath its pop-ups.
  static bool isPopup(const View& view);
  // True when a shown pop-up of this window with a text field of its own lies in front of the
  // view: keys typed then are meant for the pop-up.
  bool popupCovers(const View& view) const;

  const char* kind() const override { return "Window"; }

 protected:
  void didAddSubview(View* view) override;
  void willRemoveSubview(View* view) override;

 private:
  WeakHost host_;
  double level_;
  std::shared_ptr<ViewController> root_;
  bool rootAppeared_ = false;  // the root has been told it appeared
};

}  // namespace mvs::ui
