// Messages over a screen: the alert (a controller with its own view tree, presented over the
// screen), the HUD (covers its view and takes its touches while shown) and the toast (a short
// message over the whole delegate window that removes itself).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop_timer.h"
#include "platform/ui/controls.h"
#include "platform/ui/view_controller.h"

namespace mvs::ui {

class UiHost;

enum class AlertActionStyle { Default, Cancel, Destructive };

struct AlertAction {
  std::string title;
  AlertActionStyle style = AlertActionStyle::Default;
  std::function<void(const AlertAction&)> handler;
};

class AlertController : public ViewController {
 public:
  AlertController(std::string title, std::string message);
  static std::shared_ptr<AlertController> create(std::string title, std::string message) {
    return std::make_shared<AlertController>(std::move(title), std::move(message));
  }

  const std::string& alertTitle() const { return alertTitle_; }
  const std::string& message() const { return message_; }
  void addAction(AlertAction action);
  const std::vector<AlertAction>& actions() const { return actions_; }
  // What a tap on the action's button does: closes the alert, then runs the handler.
  void tapAction(size_t index);
  // The button of an action (ids "alert.action.<index>").
  Button* actionButton(size_t index);

  void loadView() override;
  // Alerts stay portrait whatever the host allows.
  unsigned supportedInterfaceOrientations() const override { return kOrientationMaskPortrait; }
  const char* kind() const override { return "AlertController"; }

 private:
  std::string alertTitle_;
  std::string message_;
  void build();
  std::vector<AlertAction> actions_;
  bool closing_ = false;
};

// What stands between a controller and a presentation on it now.
enum class PresentObstacle {
  None,         // it can present
  NoScreen,     // there is no controller to present on
  NotInWindow,  // its view is in no window
  Dismissing,   // it, a screen it sits in, or what it presents is going away: judge again once
                // that dismissal has ended
  Alert,        // it presents an alert
  Presenting,   // it presents another screen
};

struct PresentPlace {
  ViewController* controller = nullptr;  // the one that would present
  PresentObstacle obstacle = PresentObstacle::NoScreen;
  ViewController* presented = nullptr;  // what it presents now, if anything
};

// Where a presentation goes, to be asked when presenting, not before: over `over` (the
// controller that contains it, as present() takes it) when given; else over the top screen: the
// key window's root (else the root of the first normal-level window), followed through
// presented controllers but never onto an alert or onto one being dismissed.
PresentPlace findPresentPlace(UiHost& host, ViewController* over = nullptr);

// The controller on top, as findPresentPlace finds it; null when there is none.
ViewController* topPresentingController(UiHost& host);

// Progress HUD: added to a view it fills, taking every touch there while shown.
class Hud : public View {
 public:
  static constexpr Duration kFadeDuration{300};
  using View::View;

  // A HUD filling the view, added to it, hidden until show().
  static std::shared_ptr<Hud> addTo(View& view);

  Drawn<Color> bezelColor{this, Color::black(0.8)};
  Drawn<std::string> labelText{this};
  Drawn<bool> showsIndicator{this, true};
  bool isShown() const { return shown_; }
  // Shows it (fading in when animated); one "hud shown" event per show from hidden.
  void show(bool animated);
  // Hides it; the HUD stays in its view for a later show.
  void hide(bool animated);
  // Hides it after the delay on the main loop (a later show cancels that).
  void hideAfter(Duration delay, bool animated = true);

  // The bezel in the HUD's own coordinates (centred, sized to indicator and label).
  Rect bezelRect() const;
  View* hitTest(Point p) override;
  bool handleTap(Point) override { return true; }  // swallowed
  void draw(Canvas& canvas) const override;
  std::string visibleText() const override { return shown_ ? labelText : std::string(); }
  const char* kind() const override { return "Hud"; }

 private:
  UiHost* host() const;
  bool shown_ = false;
  platform::LoopTimer hideTimer_;
};

// A message over the whole delegate window for a while after it is made: black at 0.1 over the
// screen (taking every touch), the text in a grey rounded box 50 points above the middle.
class Toast : public View {
 public:
  static constexpr Duration kLifetime{1500};

  // Made now; removed `lifetime` after this call whether or not it was shown. The scheduled
  // removal keeps it alive until then.
  static std::shared_ptr<Toast> create(UiHost& host, std::string message, Duration lifetime = kLifetime);
  // Adds it to the delegate window (nothing when there is none, or once the host has gone).
  void show();
  void disMiss();

  const std::string& message() const { return message_; }
  Label& label() { return *label_; }
  void layoutSubviews() override;
  bool handleTap(Point) override { return true; }
  const char* kind() const override { return "Toast"; }

  Toast(UiHost& host, std::string message);

 private:
  WeakHost host_;
  std::string message_;
  std::shared_ptr<Label> label_;
};

}  // namespace mvs::ui
