// One QApplication for a test process, with the CJK fonts loaded, and a way to run its loop.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "platform/ui_qt/qt_renderer.h"

namespace mvs::test {

inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "ui_qt_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Tests never need a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto* a = new QApplication(argc, argv);
    ui::qt::loadFonts();
    return a;
  }();
  return *app;
}

// Runs the Qt loop until `done` or the limit; false on the limit.
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace mvs::test
