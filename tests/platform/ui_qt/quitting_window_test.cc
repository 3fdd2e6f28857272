// A host application that shows its screens in a Qt window lets go of the window's widget, its
// screen host, its loop, its root and its window in any order. A frame is due each time a part
// goes, and the person keeps clicking and typing: the widget reaches no host that has gone (the
// address sanitizer judges), keeps its last picture, and restores the host's hooks when it goes
// first.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <array>

#include "platform/ui/controls.h"
#include "platform/ui_qt/qt_window.h"
#include "qt_app.h"
#include "testsupport/ui/quitting_app.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;

enum class Part { Widget, Host, Loop, Root, Window };

const char* partName(Part p) {
  switch (p) {
    case Part::Widget: return "Q";
    case Part::Host: return "H";
    case Part::Loop: return "L";
    case Part::Root: return "R";
    case Part::Window: return "W";
  }
  return "?";
}

// The quitting application with a PIN field that has the keyboard, shown in a widget.
struct ShownApp {
  QuittingApp app;
  std::unique_ptr<ui::qt::ScreenWidget> widget;
  bool hooked = false;  // the host's own event hook, which the widget chains to

  ShownApp() {
    qtApp();
    app.host().onEvent = [this](const ui::UiEvent&) { hooked = true; };
    auto field = std::make_shared<ui::TextField>(ui::Rect{20, 100, 335, 44});
    app.root->view().addSubview(field);
    field->becomeFirstResponder();
    widget = std::make_unique<ui::qt::ScreenWidget>(app.host());
    widget->show();
    EXPECT_TRUE(runUntil([this] { return !widget->frameScheduled(); }, 5s));
  }

  void letGo(Part p) {
    if (p == Part::Widget) {
      widget.reset();
    } else {
      app.letGo(static_cast<AppPart>(static_cast<int>(p) - 1));
    }
  }

  // What a person does at the window: a click on the field, on the drawn keyboard and beside
  // them, keys typed, the window minimised and restored.
  void useWindow() {
    for (QPoint at : {QPoint(40, 120), QPoint(180, 600), QPoint(5, 5)}) QTest::mouseClick(widget.get(), Qt::LeftButton, {}, at);
    QTest::keyClicks(widget.get(), "12");
    QTest::keyClick(widget.get(), Qt::Key_Backspace);
    QTest::keyClick(widget.get(), Qt::Key_Return);
    widget->setWindowState(Qt::WindowMinimized);
    widget->setWindowState(Qt::WindowNoState);
  }
};

static_assert(static_cast<int>(AppPart::Host) == 0 && static_cast<int>(AppPart::Window) == 3);

TEST(QtWindowQuitting, EveryOrderOfWidgetHostLoopRootAndWindow) {
  std::array<Part, 5> order{Part::Widget, Part::Host, Part::Loop, Part::Root, Part::Window};
  do {
    std::string name;
    for (Part p : order) name += partName(p);
    SCOPED_TRACE(name);
    ShownApp shown;
    for (Part p : order) {
      // A frame is due as the part goes.
      if (shown.app.has(AppPart::Host)) shown.app.host().setNeedsDisplay();
      shown.letGo(p);
      if (shown.app.has(AppPart::Host)) {
        shown.hooked = false;
        shown.app.host().record(ui::UiEventKind::Toast, "probe");
        // Once the widget has gone, the host's own hook is the one it had before.
        EXPECT_TRUE(shown.hooked);
        if (!shown.widget) {
          EXPECT_FALSE(shown.app.host().onNeedsDisplay);
        }
      }
      if (!shown.widget) continue;
      shown.useWindow();
      ASSERT_TRUE(runUntil([&] { return !shown.widget->frameScheduled(); }, 5s));
      if (!shown.app.has(AppPart::Host)) {
        // With no host, the window keeps its last picture: nothing is rendered or scheduled.
        const long long rendered = shown.widget->framesRendered();
        shown.widget->repaint();
        shown.useWindow();
        EXPECT_EQ(shown.widget->framesRendered(), rendered);
        EXPECT_FALSE(shown.widget->frameScheduled());
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace mvs::test
