#include "platform/ui_qt/qt_window.h"

#include <QEvent>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "platform/fixed_device_info.h"
#include "platform/notification_center.h"
#include "platform/ui_qt/keyboard.h"
#include "platform/ui_qt/qt_main_loop.h"
#include "platform/ui_qt/qt_renderer.h"

namespace mvs::ui::qt {

namespace {

bool treeAnimating(const View& v, Duration now) {
  if (v.isAnimating(now)) return true;
  for (const auto& s : v.subviews()) {
    if (treeAnimating(*s, now)) return true;
  }
  return false;
}

}  // namespace

ScreenWidget::ScreenWidget(UiHost& host, QWidget* parent)
    : QWidget(parent), host_(host), driver_(host, UiDriver::Mode::Lenient) {
  Rect b = host.screenBounds();
  setFixedSize(static_cast<int>(b.width), static_cast<int>(b.height));
  setFocusPolicy(Qt::StrongFocus);
  frames_.setInterval(1000 / 60);
  connect(&frames_, &QTimer::timeout, this, [this] {
    update();
    if (!animating()) frames_.stop();
  });
  previousOnEvent_ = host.onEvent;
  host.onEvent = [this](const UiEvent& e) {
    if (previousOnEvent_) previousOnEvent_(e);
    changed();
  };
}

ScreenWidget::~ScreenWidget() { host_.onEvent = previousOnEvent_; }

bool ScreenWidget::animating() const {
  Duration now = host_.now();
  for (const auto& w : host_.windows()) {
    if (treeAnimating(*w, now)) return true;
  }
  return false;
}

void ScreenWidget::changed() {
  update();
  if (!frames_.isActive() && animating()) frames_.start();
}

void ScreenWidget::paintEvent(QPaintEvent*) {
  double dpr = devicePixelRatioF();
  QImage img = renderHost(host_, host_.now(), dpr);
  img.setDevicePixelRatio(dpr);
  QPainter p(this);
  p.drawImage(QPointF(0, 0), img);
  // Animations started by library work between events show without waiting for an event.
  if (!frames_.isActive() && animating()) frames_.start();
}

void ScreenWidget::mousePressEvent(QMouseEvent* e) {
  Point p{e->position().x(), e->position().y()};
  pressed_ = nullptr;
  pressedHold_.reset();
  pressedKeyboard_ = host_.firstResponder() && p.y >= host_.screenBounds().height - kKeyboardHeight;
  if (pressedKeyboard_) return;
  pressed_ = host_.hitTest(p);
  if (pressed_) pressedHold_ = pressed_->shared_from_this();
}

void ScreenWidget::mouseReleaseEvent(QMouseEvent* e) {
  Point p{e->position().x(), e->position().y()};
  if (pressedKeyboard_) {
    pressedKeyboard_ = false;
    auto* field = host_.firstResponder();
    if (!field) return;
    auto keys = keyboardKeys(field->keyboardType, host_.screenBounds().size());
    if (const Key* k = keyAt(keys, p)) {
      switch (k->kind) {
        case Key::Character: driver_.type(k->text); break;
        case Key::Space: driver_.type(" "); break;
        case Key::Delete: driver_.deleteBackward(); break;
        case Key::Return: driver_.pressReturn(); break;
      }
    }
    changed();
    return;
  }
  View* pressed = pressed_;
  auto hold = std::move(pressedHold_);
  pressed_ = nullptr;
  // Touch up inside: the release must land in the pressed view, still on screen.
  if (!pressed || !pressed->window() || !pressed->pointInside(pressed->convertFromWindow(p))) return;
  host_.tapAt(p);
  changed();
}

void ScreenWidget::changeEvent(QEvent* e) {
  if (e->type() == QEvent::WindowStateChange) {
    auto* change = static_cast<QWindowStateChangeEvent*>(e);
    bool was = change->oldState() & Qt::WindowMinimized, now = windowState() & Qt::WindowMinimized;
    if (!was && now) host_.enterBackground();
    if (was && !now) host_.enterForeground();
  }
  QWidget::changeEvent(e);
}

void ScreenWidget::keyPressEvent(QKeyEvent* e) {
  if (!host_.firstResponder()) return QWidget::keyPressEvent(e);
  if (e->key() == Qt::Key_Backspace) {
    driver_.deleteBackward();
  } else if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    driver_.pressReturn();
  } else if (!e->text().isEmpty() && e->text().at(0).isPrint()) {
    driver_.type(e->text().toStdString());
  } else {
    return QWidget::keyPressEvent(e);
  }
  changed();
}

int runInWindow(QApplication& app, const std::function<std::shared_ptr<ViewController>()>& makeRoot,
                const platform::ScreenMetrics& metrics) {
  QtMainLoop loop;
  platform::FixedDeviceInfo device;
  device.metrics = metrics;
  platform::NotificationCenter notifications(loop);
  UiHost host(loop, device, &notifications);
  auto window = host.makeWindow();
  window->makeKeyAndVisible();
  window->setRootViewController(makeRoot());
  ScreenWidget widget(host);
  widget.show();
  int rc = app.exec();
  window.reset();
  return rc;
}

}  // namespace mvs::ui::qt
