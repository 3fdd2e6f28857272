// One QApplication for a test process, with the CJK fonts loaded.
#pragma once

#include <QApplication>
#include <cstdlib>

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

}  // namespace mvs::test
