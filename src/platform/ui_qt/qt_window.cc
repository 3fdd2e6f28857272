/*
 * Shows a host's screens in a Qt widget and feeds mouse and keyboard input back to them. A change
 * reported by the host marks the picture stale and arms a single-shot timer; the timer renders a
 * new picture and paints it, and rearms itself while something animates. Input goes to the host as
 * taps or through the driver as typing, then asks for a frame the same way. The host is looked up
 * afresh in each handler, since it may be gone by then.
 */
#include "platform/ui_qt/qt_window.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "platform/fixed_device_info.h"
#include "platform/notification_center.h"
#include "platform/ui_qt/keyboard.h"
#include "platform/ui_qt/qt_main_loop.h"
#include "platform/ui_qt/qt_renderer.h"

namespace mvs::ui::qt {

ScreenWidget::ScreenWidget(UiHost& host, QWidget* parent)
    : QWidget(parent), host_(host.weak()), driver_(host, UiDriver::Mode::Lenient) {
  Rect b = host.screenBounds();
  setFixedSize(static_cast<int>(b.width), static_cast<int>(b.height));
  setFocusPolicy(Qt::StrongFocus);
  frames_.setSingleShot(true);
  frames_.setTimerType(Qt::PreciseTimer);
  connect(&frames_, &QTimer::timeout, this, [this] { frame(); });
  previousOnEvent_ = host.onEvent;
  host.onEvent = [this](const UiEvent& e) {
    if (previousOnEvent_) previousOnEvent_(e);
    changed();
  };
  previousOnNeedsDisplay_ = host.onNeedsDisplay;
  host.onNeedsDisplay = [this] {
    if (previousOnNeedsDisplay_) previousOnNeedsDisplay_();
    changed();
  };
}

// The handlers installed on the host capture this widget, so a host that outlives it must get its
// earlier ones back.
ScreenWidget::~ScreenWidget() {
  UiHost* h = host();
  if (!h) return;
  h->onEvent = previousOnEvent_;
  h->onNeedsDisplay = previousOnNeedsDisplay_;
}

bool ScreenWidget::animating() const {
  UiHost* h = host();
  return h && h->showsAnimation(h->now());
}

void ScreenWidget::changed() {
  dirty_ = true;
  scheduleFrame();
}

void ScreenWidget::scheduleFrame() {
  // An armed timer already covers this change; starting it again would push the frame back with
  // every change.
  if (frames_.isActive()) return;
  // The first frame after a quiet spell comes as soon as the loop is free (changes made in the
  // same turn join it); later ones keep a display frame apart.
  qint64 wait = sinceRender_.isValid() ? kFrameIntervalMs - sinceRender_.elapsed() : 0;
  // With a 16 ms interval, 5 ms after the last render waits 11; after 40 ms the difference is -24,
  // clamped to 0.
  frames_.start(static_cast<int>(std::clamp<qint64>(wait, 0, kFrameIntervalMs)));
}

void ScreenWidget::frame() {
  // A hidden window renders when it is shown again.
  if (!isVisible()) return;
  bool animate = animating();
  // One more frame after an animation ends, so its final state shows.
  if (dirty_ || animate || animatedLastFrame_) {
    render();
    // At once: frames are paced here already, and an update would wait for Qt's own timer.
    repaint();
  }
  animatedLastFrame_ = animate;
  if (animate) scheduleFrame();
}

void ScreenWidget::render() {
  double dpr = devicePixelRatioF();
  // Cleared before drawing, so a change reported while the picture is made still counts for the
  // next frame.
  dirty_ = false;
  UiHost* h = host();
  if (!h) return;  // the last picture stays
  picture_ = renderHost(*h, h->now(), dpr);
  // The picture has size × dpr pixels; with the ratio set, it is drawn at the widget's own size.
  picture_.setDevicePixelRatio(dpr);
  sinceRender_.start();
  ++framesRendered_;
}

void ScreenWidget::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (dirty_) scheduleFrame();
}

void ScreenWidget::paintEvent(QPaintEvent*) {
  // Exposes repaint the picture as it is; only a display frame renders a new one.
  if (picture_.isNull() || picture_.devicePixelRatio() != devicePixelRatioF()) render();
  if (picture_.isNull()) return;
  QPainter p(this);
  p.drawImage(QPointF(0, 0), picture_);
}

void ScreenWidget::mousePressEvent(QMouseEvent* e) {
  Point p{e->position().x(), e->position().y()};
  pressed_ = nullptr;
  pressedHold_.reset();
  pressedKeyboard_ = false;
  UiHost* h = host();
  if (!h) return;
  pressedKeyboard_ = h->firstResponder() && p.y >= h->screenBounds().height - kKeyboardHeight;
  if (pressedKeyboard_) return;
  pressed_ = h->hitTest(p);
  // Keeps the view alive until the release, so the plain pointer cannot dangle if the tree drops
  // it meanwhile.
  if (pressed_) pressedHold_ = pressed_->shared_from_this();
}

void ScreenWidget::mouseReleaseEvent(QMouseEvent* e) {
  Point p{e->position().x(), e->position().y()};
  UiHost* h = host();
  if (pressedKeyboard_) {
    pressedKeyboard_ = false;
    // Asked again, as the field may have lost focus since the press. The key is the one under the
    // release point, so sliding to another key types that one.
    auto* field = h ? h->firstResponder() : nullptr;
    if (!field) return;
    auto keys = keyboardKeys(field->keyboardType, h->screenBounds().size());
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
  if (!h || !pressed || !pressed->window() || !pressed->pointInside(pressed->convertFromWindow(p))) return;
  h->tapAt(p);
  changed();
}

void ScreenWidget::changeEvent(QEvent* e) {
  if (e->type() == QEvent::WindowStateChange) {
    auto* change = static_cast<QWindowStateChangeEvent*>(e);
    // Other state changes arrive here too: from maximised to normal, both are false and the host
    // hears nothing.
    bool was = change->oldState() & Qt::WindowMinimized, now = windowState() & Qt::WindowMinimized;
    UiHost* h = host();
    if (h && !was && now) h->enterBackground();
    if (h && was && !now) h->enterForeground();
  }
  QWidget::changeEvent(e);
}

void ScreenWidget::keyPressEvent(QKeyEvent* e) {
  UiHost* h = host();
  if (!h || !h->firstResponder()) return QWidget::keyPressEvent(e);
  if (e->key() == Qt::Key_Backspace) {
    driver_.deleteBackward();
  } else if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    // Keys left without printable text, such as arrows, go on to QWidget.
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
  // Made after the host and so destroyed before it, while the handlers can still be put back.
  ScreenWidget widget(host);
  widget.show();
  int rc = app.exec();
  window.reset();
  return rc;
}

}  // namespace mvs::ui::qt
