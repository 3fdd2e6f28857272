// QtMainLoop against the behaviour the thread loop shows, and the window: clicks give the same
// event log as driver taps, touch-up-inside, typing through keys and the drawn keyboard.
#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <thread>

#include "platform/fixed_device_info.h"
#include "platform/notification_center.h"
#include "platform/ui/controls.h"
#include "platform/ui_qt/keyboard.h"
#include "platform/ui_qt/qt_main_loop.h"
#include "platform/ui_qt/qt_window.h"
#include "qt_app.h"
#include "testsupport/ui/proof_screen.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;
using platform::TimerId;

// Checks the Qt loop on real time and the Qt window on manual time. The loop tests record what
// fires in a list and pump Qt with runUntil until a flag or count is reached. The window tests put
// the proof screen in a ScreenWidget, send it Qt mouse and key events, and read the result from
// the host's event log, which must match what the driver produces for the same steps.
TEST(QtMainLoop, TimersPostsAndCancelInOrder) {
  qtApp();
  struct Case {
    const char* name;
    std::function<void(ui::qt::QtMainLoop&, std::vector<std::string>&, std::map<std::string, TimerId>&)> setup;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"due-time order",
       [](auto& l, auto& f, auto&) {
         l.postAfter(30ms, [&f] { f.push_back("a"); });
         l.postAfter(10ms, [&f] { f.push_back("b"); });
         l.postAfter(20ms, [&f] { f.push_back("c"); });
       },
       {"b", "c", "a"}},
      {"same due time keeps setting order",
       [](auto& l, auto& f, auto&) {
         for (auto n : {"a", "b", "c", "d"}) l.postAfter(10ms, [&f, n] { f.push_back(n); });
       },
       {"a", "b", "c", "d"}},
      {"cancelled never fires",
       [](auto& l, auto& f, auto&) {
         TimerId a = l.postAfter(10ms, [&f] { f.push_back("a"); });
         l.postAfter(20ms, [&f] { f.push_back("b"); });
         EXPECT_TRUE(l.cancel(a));
         // The first cancel uses the id up, so a second one reports false.
         EXPECT_FALSE(l.cancel(a));
       },
       {"b"}},
      {"tasks a timer posts run before the next timer",
       [](auto& l, auto& f, auto&) {
         // Both timers are due together, yet the task posted by the first has to run before the
         // second fires.
         l.postAfter(10ms, [&l, &f] {
           f.push_back("a");
           l.post([&f] { f.push_back("posted"); });
         });
         l.postAfter(10ms, [&f] { f.push_back("b"); });
       },
       {"a", "posted", "b"}},
      {"a timer cancels one due at the same moment",
       [](auto& l, auto& f, auto& ids) {
         // The id of b is set only after this timer is made, so the map is captured by reference
         // and looked up when the timer fires.
         l.postAfter(10ms, [&l, &f, &ids] {
           f.push_back("a");
           EXPECT_TRUE(l.cancel(ids["b"]));
         });
         ids["b"] = l.postAfter(10ms, [&f] { f.push_back("b"); });
       },
       {"a"}},
      {"posts run in order before timers",
       [](auto& l, auto& f, auto&) {
         // Set first and due at once, the timer still waits for both posts.
         l.postAfter(0ms, [&f] { f.push_back("timer"); });
         l.post([&f] { f.push_back("p1"); });
         l.post([&f] { f.push_back("p2"); });
       },
       {"p1", "p2", "timer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::qt::QtMainLoop loop;
    std::vector<std::string> fired;
    std::map<std::string, TimerId> ids;
    bool done = false;
    c.setup(loop, fired, ids);
    // Due well after the latest timer in the table, 30 ms, so one that should have stayed silent
    // has had time to show up in the list. The 5 s is only a ceiling.
    loop.postAfter(80ms, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, 5s));
    EXPECT_EQ(fired, c.expected);
  }
}

TEST(QtMainLoop, PostsFromOtherThreadsRunOnTheGuiThreadInOrder) {
  qtApp();
  ui::qt::QtMainLoop loop;
  EXPECT_TRUE(loop.isLoopThread());
  constexpr int kThreads = 4, kPer = 500;
  // Plain vectors and a plain int suffice without a lock: the threads only post, and the tasks
  // that write here run on the loop's thread.
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  bool onLoop = true;
  std::atomic<bool> cancelled{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // The thread and item numbers are copied because the loop variables move on before the
        // task runs; the rest outlives the tasks and is shared by reference.
        loop.post([&, t, i] {
          onLoop = onLoop && loop.isLoopThread();
          seen[static_cast<size_t>(t)].push_back(i);
          ++total;
        });
      }
    });
  }
  bool late = false;
  std::thread([&] {
    EXPECT_FALSE(loop.isLoopThread());
    TimerId id = loop.postAfter(20ms, [&] { late = true; });
    // The GUI thread is blocked in join meanwhile and cannot fire the timer, so this cancel
    // succeeds however slow the machine is.
    cancelled = loop.cancel(id);
  }).join();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(runUntil([&] { return total == kThreads * kPer; }, 5s));
  // The condition is never true, so this simply runs the loop for 50 ms, past the 20 ms at which
  // the cancelled timer was due.
  runUntil([] { return false; }, 50ms);
  EXPECT_TRUE(onLoop);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(late);
  // Order is promised within one thread's posts, 0 to 499; how the four threads interleave is left
  // open.
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPer));
    for (int i = 0; i < kPer; ++i) ASSERT_EQ(s[static_cast<size_t>(i)], i);
  }
}

// The proof screen on a manual loop in a widget: clicks land where the driver would tap.
struct WindowBed {
  // Declared before the widget, which is built on this bed's host, so the widget is destroyed
  // first.
  UiTestBed bed;
  std::shared_ptr<ui::NavigationController> nav = proofNavigation();
  std::unique_ptr<ui::qt::ScreenWidget> widget;
  WindowBed() {
    // Qt needs its application object before any widget is created.
    qtApp();
    bed.setRoot(nav);
    widget = std::make_unique<ui::qt::ScreenWidget>(*bed.host);
    widget->show();
  }
  // The view must exist and be visible, as the centre is used unchecked. Screen points serve
  // directly as widget pixels, with fractions cut off.
  QPoint centerOf(const std::string& id) {
    auto c = bed.driver->visibleCenter(*bed.driver->find(id));
    return QPoint(static_cast<int>(c->x), static_cast<int>(c->y));
  }
  void click(const std::string& id) { QTest::mouseClick(widget.get(), Qt::LeftButton, {}, centerOf(id)); }
  // Works out the keys from the focused field's keyboard type, so a field must have been clicked
  // first.
  void clickKey(const std::string& text) {
    auto keys = ui::qt::keyboardKeys(bed.host->firstResponder()->keyboardType, bed.host->screenBounds().size());
    for (const auto& k : keys) {
      if (k.text == text) {
        QTest::mouseClick(widget.get(), Qt::LeftButton, {},
                          QPoint(static_cast<int>(k.rect.midX()), static_cast<int>(k.rect.midY())));
        return;
      }
    }
    ADD_FAILURE() << "no key " << text;
  }
};

TEST(QtWindow, ClicksGiveTheDriversEventLog) {
  std::vector<std::string> expected;
  {
    UiTestBed bed;
    bed.setRoot(proofNavigation());
    bed.driver->tap("proof.pin");
    bed.driver->type("135790");
    bed.driver->tap("proof.next");
    bed.advance(1s);
    bed.advance(ui::NavigationController::kPushDuration);
    expected = bed.host->eventTexts();
  }
  WindowBed w;
  w.click("proof.pin");
  // Four digits come from the drawn keyboard and two from real key events; both must end up in the
  // same field, in order.
  for (char c : std::string("1357")) w.clickKey(std::string(1, c));
  QTest::keyClicks(w.widget.get(), "90");
  // Read before next is clicked, since the push puts another controller on top.
  auto* pin = w.nav->topViewController()->view().viewWithId("proof.pin");
  EXPECT_EQ(static_cast<ui::TextField*>(pin)->text(), "135790");
  w.click("proof.next");
  w.bed.advance(1s);
  w.bed.advance(ui::NavigationController::kPushDuration);
  EXPECT_EQ(w.bed.host->eventTexts(), expected);
}

TEST(QtWindow, ReleaseOutsideDoesNothingAndLettersAreRefused) {
  WindowBed w;
  w.click("proof.pin");
  // The letter is refused, leaving 12; Backspace leaves 1, and the five digits typed later
  // complete 135790.
  QTest::keyClicks(w.widget.get(), "1a2");
  QTest::keyClick(w.widget.get(), Qt::Key_Backspace);
  auto* pin = static_cast<ui::TextField*>(w.nav->topViewController()->view().viewWithId("proof.pin"));
  EXPECT_EQ(pin->text(), "1");
  QTest::keyClicks(w.widget.get(), "35790");
  // A full PIN: a click on next would start the HUD; a release away from it must not.
  QPoint next = w.centerOf("proof.next");
  QTest::mousePress(w.widget.get(), Qt::LeftButton, {}, next);
  QTest::mouseRelease(w.widget.get(), Qt::LeftButton, {}, QPoint(next.x(), next.y() - 60));
  EXPECT_EQ(w.bed.host->eventTexts(), std::vector<std::string>{"keyboard-up proof.pin"});
  // The same PIN and button now do start the HUD, which shows that the release point alone kept it
  // away before.
  w.click("proof.next");
  EXPECT_EQ(w.bed.host->eventTexts().back(), "hud-shown 处理中");
}

}  // namespace
}  // namespace mvs::test
