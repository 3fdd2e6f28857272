// A registered screen state in a window, for a person to look at and use.
#pragma once

#include <QApplication>
#include <QObject>
#include <memory>

#include "platform/device_info.h"
#include "platform/ui_qt/qt_window.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {

// The state reached on its own manual loop exactly as its picture is, in a window of the
// metrics size (shown by the caller). The loop holds still until the first click or key press
// in the window; from then on it follows real time, so the screen goes on as it would in an
// application.
class StateWindow {
 public:
  StateWindow(const ScreenState& state, const platform::ScreenMetrics& metrics);
  ~StateWindow();
  StateWindow(const StateWindow&) = delete;
  StateWindow& operator=(const StateWindow&) = delete;

  UiTestBed& bed() { return *bed_; }
  ui::qt::ScreenWidget& widget() { return *widget_; }

 private:
  class Pump;
  // In this order: the window goes first, the screens it shows last.
  std::unique_ptr<UiTestBed> bed_;
  std::unique_ptr<Pump> pump_;
  std::unique_ptr<ui::qt::ScreenWidget> widget_;
};

// Shows the state in a window until the window closes.
int runStateInWindow(QApplication& app, const ScreenState& state, const platform::ScreenMetrics& metrics);

}  // namespace mvs::test
