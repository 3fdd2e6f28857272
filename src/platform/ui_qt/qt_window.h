// The screens in a window: the host's windows painted at the metrics size. Views say when what
// they draw changes; the widget renders the picture again at most once per display frame (60 a
// second), the first change after a quiet spell at once, and keeps rendering while something
// animates. An idle screen schedules nothing. Mouse press and release become
// taps that count only when released inside the pressed view; clicks on the drawn keyboard and
// physical keys type into the focused field through a lenient driver, honouring its keyboard.
// The widget holds its screen host weakly: a host may let either go first, and once the host has
// gone the window keeps its last picture and takes no input.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/device_info.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_host.h"

namespace mvs::ui::qt {

class ScreenWidget : public QWidget {
 public:
  explicit ScreenWidget(UiHost& host, QWidget* parent = nullptr);
  ~ScreenWidget() override;
  UiDriver& driver() { return driver_; }

  static constexpr int kFrameIntervalMs = 1000 / 60;
  // Whether a frame is scheduled (false on an idle screen).
  bool frameScheduled() const { return frames_.isActive(); }
  // Pictures rendered since the widget was made.
  long long framesRendered() const { return framesRendered_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  // Minimising sends the application to the background; restoring brings it back.
  void changeEvent(QEvent* e) override;

 private:
  void changed();
  void scheduleFrame();
  void frame();
  void render();
  bool animating() const;
  // The screen host while it lives. Not held across a call: the call may let the host go.
  UiHost* host() const { return host_.lock(); }
  WeakHost host_;
  UiDriver driver_;
  QTimer frames_;  // single shot, armed for the next display frame when one is needed
  QImage picture_;  // what the window shows
  bool dirty_ = true;
  bool animatedLastFrame_ = false;
  QElapsedTimer sinceRender_;
  long long framesRendered_ = 0;
  std::function<void(const UiEvent&)> previousOnEvent_;
  std::function<void()> previousOnNeedsDisplay_;
  View* pressed_ = nullptr;
  std::shared_ptr<View> pressedHold_;
  bool pressedKeyboard_ = false;
};

// Shows a controller in a window of the metrics size on a QtMainLoop until the window closes.
int runInWindow(QApplication& app, const std::function<std::shared_ptr<ViewController>()>& makeRoot,
                const platform::ScreenMetrics& metrics);

}  // namespace mvs::ui::qt
