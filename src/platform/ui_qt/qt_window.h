// The screens in a window: the host's windows painted at the metrics size, repainted on every
// change and at 60 frames a second while something animates. Mouse press and release become
// taps that count only when released inside the pressed view; clicks on the drawn keyboard and
// physical keys type into the focused field through a lenient driver, honouring its keyboard.
#pragma once

#include <QApplication>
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

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  // Minimising sends the application to the background; restoring brings it back.
  void changeEvent(QEvent* e) override;

 private:
  void changed();
  bool animating() const;
  UiHost& host_;
  UiDriver driver_;
  QTimer frames_;
  std::function<void(const UiEvent&)> previousOnEvent_;
  View* pressed_ = nullptr;
  std::shared_ptr<View> pressedHold_;
  bool pressedKeyboard_ = false;
};

// Shows a controller in a window of the metrics size on a QtMainLoop until the window closes.
int runInWindow(QApplication& app, const std::function<std::shared_ptr<ViewController>()>& makeRoot,
                const platform::ScreenMetrics& metrics);

}  // namespace mvs::ui::qt
