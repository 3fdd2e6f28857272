#include "testsupport/ui_qt/state_window.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <chrono>

namespace mvs::test {

// Runs the bed's manual loop on real time from the first input on.
class StateWindow::Pump : public QObject {
 public:
  explicit Pump(platform::ManualLoop& loop) : loop_(loop) {
    ticks_.setTimerType(Qt::PreciseTimer);
    connect(&ticks_, &QTimer::timeout, this, [this] { advance(); });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool input = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease ||
                       event->type() == QEvent::KeyPress;
    if (input && !clock_.isValid()) {
      clock_.start();
      ticks_.start(ui::qt::ScreenWidget::kFrameIntervalMs);
    }
    // The input reaches the window first; what it set off runs on the next turn, not a tick later.
    if (input) QTimer::singleShot(0, this, [this] { advance(); });
    return QObject::eventFilter(watched, event);
  }

 private:
  void advance() {
    const std::chrono::milliseconds now(clock_.elapsed());
    loop_.advance(now - advanced_);
    advanced_ = now;
  }

  platform::ManualLoop& loop_;
  QTimer ticks_;
  QElapsedTimer clock_;
  std::chrono::milliseconds advanced_{0};
};

StateWindow::StateWindow(const ScreenState& state, const platform::ScreenMetrics& metrics)
    : bed_(reach(state, metrics)), pump_(std::make_unique<Pump>(bed_->loop)) {
  widget_ = std::make_unique<ui::qt::ScreenWidget>(*bed_->host);
  widget_->installEventFilter(pump_.get());
}

StateWindow::~StateWindow() = default;

int runStateInWindow(QApplication& app, const ScreenState& state, const platform::ScreenMetrics& metrics) {
  StateWindow window(state, metrics);
  window.widget().show();
  return app.exec();
}

}  // namespace mvs::test
