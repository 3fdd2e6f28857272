// The window shows what changed: views that change what they draw reach the screen within one
// display frame with no host event and no update() from outside, several changes in one turn
// cost one frame, animations render until they end, and an idle screen schedules nothing.
#include <gtest/gtest.h>

#include <QScreen>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/capture_device.h"
#include "platform/capture/capture_preview.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/frame_source.h"
#include "platform/fixed_device_info.h"
#include "platform/ui/controls.h"
#include "platform/ui/ui_host.h"
#include "platform/ui_qt/qt_main_loop.h"
#include "platform/ui_qt/qt_window.h"
#include "qt_app.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;
using platform::CapturePreviewView;

void runFor(std::chrono::milliseconds d) {
  runUntil([] { return false; }, d);
}

// A label, a red square and a camera preview in a shown window on the Qt main loop, as a host
// application runs them.
struct Screen {
  ui::qt::QtMainLoop loop;
  platform::FixedDeviceInfo device;
  std::unique_ptr<ui::UiHost> host;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::Label> label = std::make_shared<ui::Label>(ui::Rect{20, 40, 335, 40});
  std::shared_ptr<ui::View> square = std::make_shared<ui::View>(ui::Rect{20, 100, 100, 100});
  std::shared_ptr<CapturePreviewView> preview = std::make_shared<CapturePreviewView>(ui::Rect{20, 240, 200, 200});
  std::shared_ptr<platform::CaptureSession> session;
  std::unique_ptr<ui::qt::ScreenWidget> widget;

  Screen() {
    qtApp();
    device.metrics = {375, 667, 20, 0};
    host = std::make_unique<ui::UiHost>(loop, device);
    window = host->makeWindow();
    window->makeKeyAndVisible();
    auto root = std::make_shared<ui::ViewController>();
    window->setRootViewController(root);
    root->view().backgroundColor = ui::Color::white();
    label->text = "before";
    square->backgroundColor = ui::Color::rgb(0xD61400);
    preview->quarterTurns = 0;
    for (auto v : std::initializer_list<std::shared_ptr<ui::View>>{label, square, preview}) root->view().addSubview(v);
    widget = std::make_unique<ui::qt::ScreenWidget>(*host);
    widget->show();
    settle();
  }
  ~Screen() {
    if (session) session->stopRunning();
    preview->setSession(nullptr);
  }

  // Until nothing is scheduled and a little longer.
  void settle() {
    EXPECT_TRUE(runUntil([this] { return !widget->frameScheduled(); }, 2s));
    runFor(3 * std::chrono::milliseconds(ui::qt::ScreenWidget::kFrameIntervalMs));
  }
  // What the window shows: its backing store, as the display gets it.
  QImage onScreen() const { return widget->screen()->grabWindow(widget->winId()).toImage(); }
  // The screens as they are now, rendered afresh, in the window's pixel format.
  QImage freshRender() const {
    const QImage shown = onScreen();
    return ui::qt::renderHost(*host, host->now(), widget->devicePixelRatioF()).convertToFormat(shown.format());
  }
  // "#rrggbb" of what the window shows at a point.
  std::string shownAt(double x, double y) const {
    const QImage shown = onScreen();
    return shown
        .pixelColor(static_cast<int>(x * shown.devicePixelRatio()), static_cast<int>(y * shown.devicePixelRatio()))
        .name()
        .toStdString();
  }
  bool showsFreshRender() const { return onScreen() == freshRender(); }
  QImage grabbed() const { return widget->grab().toImage(); }

  // Pictures from the picture-list camera into the preview, through the capture thread and the
  // main loop: one, or 30 a second until the session stops.
  void deliverFrame(bool endless = false) {
    session = std::make_shared<platform::CaptureSession>();
    std::string error;
    auto pictures = [endless] {
      return std::make_unique<platform::ImageListSource>(
          std::vector<platform::Image>{platform::Image::filled(64, 64, 0, 200, 0)}, 30,
          endless ? 0 : 1);
    };
    auto camera =
        platform::ScriptedCaptureSystem::camera("list", platform::DevicePosition::Front, pictures);
    auto input = platform::DeviceInput::make(camera, &error);
    ASSERT_TRUE(input) << error;
    session->addInput(input);
    preview->setSession(session, &loop);
    session->startRunning();
  }
};

TEST(ScreenRepaint, ChangesShowWithinOneFrameWithoutEventsOrOutsideUpdates) {
  struct Case {
    const char* name;
    std::function<void(Screen&)> change;
  };
  const std::vector<Case> cases = {
      {"label text", [](Screen& s) { s.label->text = "after"; }},
      {"hidden view", [](Screen& s) { s.square->hidden = true; }},
      {"background colour", [](Screen& s) { s.square->backgroundColor = ui::Color::rgb(0x0000FF); }},
      {"frame", [](Screen& s) { s.square->setFrame({200, 100, 100, 100}); }},
      {"subview removed", [](Screen& s) { s.square->removeFromSuperview(); }},
      {"camera frame", [](Screen& s) { s.deliverFrame(); }},
      {"many changes in one turn",
       [](Screen& s) {
         for (int i = 0; i < 20; ++i) s.label->text = "step " + std::to_string(i);
         s.square->hidden = true;
         s.square->hidden = false;
         s.square->setAlpha(0.5);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    const QImage shownBefore = s.onScreen(), grabbedBefore = s.grabbed();
    const size_t eventsBefore = s.host->events().size();
    const long long rendered = s.widget->framesRendered();
    c.change(s);
    if (!runUntil([&] { return s.onScreen() != shownBefore; }, 1s)) {
      ADD_FAILURE() << "the window never showed the change";
      continue;
    }
    // The first frame after the change showed it, and the grab agrees with the screen.
    EXPECT_EQ(s.widget->framesRendered(), rendered + 1);
    EXPECT_EQ(s.grabbed(), s.onScreen());
    EXPECT_NE(s.grabbed(), grabbedBefore);
    EXPECT_EQ(s.host->events().size(), eventsBefore);
    s.settle();
    EXPECT_EQ(s.widget->framesRendered(), rendered + 1) << "one change, one frame";
  }
}

// A view moved, shrunk or turned, or content scrolled, from an open place into one under an
// opaque panel leaves no picture of itself where it was: the window shows what a fresh render
// shows. A move wholly under the panel asks for nothing.
TEST(ScreenRepaint, AViewMovedUnderACoverLeavesNothingBehind) {
  auto red = [](ui::Rect frame) {
    auto v = std::make_shared<ui::View>(frame);
    v->backgroundColor = ui::Color::rgb(0xD61400);
    return v;
  };
  struct Case {
    const char* name;
    std::shared_ptr<ui::View> view;
    std::function<void(ui::View&)> change;
    bool asks;
    std::optional<ui::Point> vacated;  // where the page shows again
  };
  auto scrolled = std::make_shared<ui::View>(ui::Rect{250, 310, 100, 100});
  scrolled->addSubview(red({0, -50, 100, 40}));  // sticks out above the panel
  const std::vector<Case> cases = {
      {"moved under the panel", red({250, 100, 100, 100}), [](ui::View& v) { v.setFrame({250, 420, 100, 100}); },
       true, ui::Point{300, 150}},
      {"shrunk into the part the panel covers", red({250, 250, 100, 100}),
       [](ui::View& v) { v.setFrame({250, 320, 100, 20}); }, true, ui::Point{300, 275}},
      {"turned into the part the panel covers", red({250, 290, 20, 100}),
       [](ui::View& v) { v.setRotation(std::acos(0.0)); }, true, ui::Point{260, 295}},
      {"its content scrolled under the panel", scrolled, [](ui::View& v) { v.setBoundsOrigin({0, -60}); }, true,
       ui::Point{300, 280}},
      {"moved about under the panel", red({250, 420, 100, 100}), [](ui::View& v) { v.setFrame({260, 480, 100, 100}); },
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    auto panel = std::make_shared<ui::View>(ui::Rect{0, 300, 375, 367});
    panel->backgroundColor = ui::Color::rgb(0x2060C0);
    ui::View& page = s.window->rootViewController()->view();
    page.addSubview(c.view);
    page.addSubview(panel);
    s.settle();
    ASSERT_TRUE(s.showsFreshRender());
    const long long asked = s.host->displayRequests();
    c.change(*c.view);
    s.settle();
    EXPECT_EQ(s.host->displayRequests() > asked, c.asks);
    EXPECT_TRUE(s.showsFreshRender()) << "the window shows what the view tree shows";
    if (c.vacated) {
      EXPECT_EQ(s.shownAt(c.vacated->x, c.vacated->y), "#ffffff");
    }
  }
}

// Screens that go leave nothing on the window: a root replaced while it presents a screen, a
// window closed with its screens, a dismissal that ends before the presentation's slide. The
// window shows a fresh render of what is left.
TEST(ScreenRepaint, ScreensThatGoLeaveNothingOnTheWindow) {
  auto page = [](uint32_t rgb) {
    auto vc = std::make_shared<ui::ViewController>();
    vc->view().backgroundColor = ui::Color::rgb(rgb);
    return vc;
  };
  struct Case {
    const char* name;
    std::function<void(Screen&, ui::ViewController& root)> act;
    std::string left;  // what shows low in the middle afterwards
  };
  const std::vector<Case> cases = {
      {"root replaced",
       [&](Screen& s, ui::ViewController& root) {
         root.present(page(0xD61400), false);
         s.settle();
         s.window->setRootViewController(page(0x2060C0));
       },
       "#2060c0"},
      {"window closed",
       [&](Screen& s, ui::ViewController& root) {
         root.present(page(0xD61400), false);
         s.settle();
         s.host->closeWindow(s.window.get());
       },
       "#000000"},
      {"dismissed as it comes in",
       [&](Screen& s, ui::ViewController& root) {
         root.present(page(0xD61400), true);
         root.dismiss(false);
         // Until the slide would have ended.
         bool slid = false;
         s.host->animate(ui::UiHost::kPresentDuration, {}, [&](bool) { slid = true; });
         EXPECT_TRUE(runUntil([&] { return slid; }, 5s));
       },
       "#ffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    auto root = s.window->rootViewController();
    c.act(s, *root);
    s.settle();
    EXPECT_TRUE(s.showsFreshRender());
    EXPECT_EQ(s.shownAt(187, 600), c.left);
  }
}

TEST(ScreenRepaint, AnIdleScreenSchedulesNothing) {
  Screen s;
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      paints += e->type() == QEvent::Paint;
      return false;
    }
  } counter;
  s.widget->installEventFilter(&counter);
  const long long rendered = s.widget->framesRendered(), asked = s.host->displayRequests();
  // Equal values change nothing on screen.
  s.label->text = "before";
  s.square->hidden = false;
  s.square->backgroundColor = ui::Color::rgb(0xD61400);
  s.square->setFrame(s.square->frame());
  runFor(10 * std::chrono::milliseconds(ui::qt::ScreenWidget::kFrameIntervalMs));
  EXPECT_FALSE(s.widget->frameScheduled());
  EXPECT_EQ(s.widget->framesRendered(), rendered);
  EXPECT_EQ(s.host->displayRequests(), asked);
  EXPECT_EQ(counter.paints, 0);
  s.widget->removeEventFilter(&counter);
}

// An endless picture sequence renders frame after frame while it shows, and costs nothing while
// it is hidden or under opaque views; so does a running camera's preview under them.
TEST(ScreenRepaint, WhatNoOneCanSeeRendersNothing) {
  struct Case {
    const char* name;
    std::function<void(Screen&, ui::View& spinner)> place;
    bool shows;
  };
  auto panel = [](Screen& s, ui::Color color) {
    auto p = std::make_shared<ui::View>(ui::Rect{0, 0, 375, 667});
    p->backgroundColor = color;
    s.window->rootViewController()->view().addSubview(p);
  };
  const std::vector<Case> cases = {
      {"shown", [](Screen&, ui::View&) {}, true},
      {"hidden", [](Screen&, ui::View& v) { v.hidden = true; }, false},
      {"under a hidden view", [](Screen&, ui::View& v) { v.superview()->hidden = true; }, false},
      {"under an opaque page", [&](Screen& s, ui::View&) { panel(s, ui::Color::white()); }, false},
      {"under a see-through page",
       [&](Screen& s, ui::View&) { panel(s, ui::Color::white(0.5)); }, true},
  };
  auto picture = ui::makeImage(platform::Image::filled(4, 4, 0, 0, 255));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    auto holder = std::make_shared<ui::View>(ui::Rect{240, 100, 100, 100});
    auto spinner = std::make_shared<ui::ImageView>(ui::Rect{0, 0, 45, 45});
    spinner->animationImages = {picture, ui::makeImage(platform::Image::filled(4, 4, 255, 0, 0))};
    spinner->animationDuration = 300ms;
    spinner->animationRepeatCount = 0;  // for ever
    holder->addSubview(spinner);
    s.window->rootViewController()->view().addSubview(holder);
    c.place(s, *spinner);
    spinner->startAnimating(s.host->now());
    const long long rendered = s.widget->framesRendered();
    if (c.shows) {
      EXPECT_TRUE(runUntil([&] { return s.widget->framesRendered() >= rendered + 5; }, 5s));
      EXPECT_TRUE(s.widget->frameScheduled());
      continue;
    }
    s.settle();
    EXPECT_FALSE(s.widget->frameScheduled());
    const long long settled = s.widget->framesRendered();
    if (c.name == std::string("under an opaque page")) {
      // A camera running under the page: its frames reach the preview, none is rendered.
      int frames = 0;
      s.preview->onFrame = [&] { ++frames; };
      s.deliverFrame(true);
      EXPECT_TRUE(runUntil([&] { return frames >= 10; }, 10s));
      EXPECT_EQ(s.widget->framesRendered(), settled);
      EXPECT_FALSE(s.widget->frameScheduled());
      s.session->stopRunning();
    }
    runFor(10 * std::chrono::milliseconds(ui::qt::ScreenWidget::kFrameIntervalMs));
    EXPECT_EQ(s.widget->framesRendered(), settled)
        << "rendered " << settled - rendered << " while settling";
  }
}

TEST(ScreenRepaint, AnimationsRenderUntilTheyEndThenStop) {
  Screen s;
  const long long rendered = s.widget->framesRendered();
  const QImage before = s.onScreen();
  s.host->animate(150ms, [&] { s.square->setAlpha(0); });
  EXPECT_TRUE(runUntil([&] { return s.widget->framesRendered() >= rendered + 3; }, 2s));
  s.settle();
  EXPECT_FALSE(s.widget->frameScheduled());
  // 150 ms at 60 frames a second, plus the final state; never faster than the display.
  EXPECT_LE(s.widget->framesRendered() - rendered, 12);
  // The square faded out: the window shows the white page where it was.
  QImage after = s.onScreen();
  EXPECT_NE(after, before);
  EXPECT_EQ(after.pixelColor(70 * after.devicePixelRatio(), 150 * after.devicePixelRatio()), QColor(Qt::white));
}

}  // namespace
}  // namespace mvs::test
