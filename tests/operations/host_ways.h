// What a host does inside a call's result, or just after it, while the call's screens may still
// be sliding away: it logs out to its own log-in screen, starts the call again, shows its own
// screen over its root, closes its window or puts a new root in it. Each way checks what the
// host finds once the screens have settled.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/alert.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/view_controller.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

// A host's root that counts its appearance calls.
class HostRoot : public ui::ViewController {
 public:
  HostRoot() { id = "host.root"; }
  void viewDidAppear(bool) override { ++appeared; }
  void viewDidDisappear(bool) override { ++disappeared; }
  int appeared = 0;
  int disappeared = 0;
};

struct HostWay {
  const char* name;
  std::function<void()> act;
  std::function<void()> check;
  bool alsoJustAfter = true;  // else acted on inside the result only
};

// Answers with their first action the alerts a person finds on top and can reach (the network
// alert after a failure, a notice's): what the host or the call it started shows next comes
// once they have been answered.
inline void answerAlerts(UiTestBed& bed) {
  ui::UiDriver reach(*bed.host, ui::UiDriver::Mode::Lenient);
  for (int i = 0; i < 4; ++i) {
    auto* alert = dynamic_cast<ui::AlertController*>(bed.host->topViewController());
    if (!alert || alert->actions().empty() || !reach.tap(*alert->actionButton(0))) return;
    bed.advance(std::chrono::seconds(1));
  }
}

// The ways, on a bed whose key window holds a HostRoot whose counts were cleared while the
// call's last screen was up. `again` starts the same call again; `againShown` checks that its
// first screen shows, and ends that call. `covered`: that last screen covered the root (a full
// screen, not an alert or a pop-up), so the root hears it go. Two of the ways do two things in
// one callback: a log-out that starts the call again at once (the call's screen comes over the
// log-in screen), and a closed window whose host opens a new one and starts the call there.
inline std::vector<HostWay> hostWays(UiTestBed& bed, std::function<void()> again, std::function<void()> againShown,
                                     bool covered = true) {
  auto own = std::make_shared<std::shared_ptr<ui::ViewController>>();
  auto hostScreen = [own](const char* id) {
    *own = std::make_shared<ui::ViewController>();
    (*own)->id = id;
    return *own;
  };
  // The host's screen is on top of its root, in the window, and goes when the host dismisses it;
  // the root heard the call's screens go once (when they covered it) and its own screen come once.
  auto ownOnTop = [&bed, own, covered] {
    auto root = std::dynamic_pointer_cast<HostRoot>(bed.window->rootViewController());
    ASSERT_TRUE(root && *own);
    EXPECT_EQ(bed.host->topViewController(), own->get()) << bed.driver->visibleTree();
    EXPECT_EQ(root->presentedViewController(), own->get());
    EXPECT_EQ((*own)->view().window(), bed.window.get());
    EXPECT_EQ(root->appeared, covered ? 1 : 0);
    EXPECT_EQ(root->disappeared, 1);
    root->dismiss(false);
    bed.loop.drain();
    EXPECT_EQ((*own)->view().window(), nullptr);
    EXPECT_EQ(root->view().window(), bed.window.get());
    EXPECT_EQ(bed.host->topViewController(), root.get());
  };
  auto logOut = [&bed, hostScreen] {
    auto root = bed.window->rootViewController();
    root->dismiss(false, [root, hostScreen] { root->present(hostScreen("host.login"), true); });
  };
  return {
      {"log-out", logOut, ownOnTop},
      {"start again", again, againShown},
      {"log-out and start again",
       [logOut, again] {
         logOut();
         again();
       },
       [&bed, own, againShown] {
         // A pop-up of the call comes over an alert still up; the log-in screen waits under it.
         againShown();
         answerAlerts(bed);
         ASSERT_TRUE(*own);
         EXPECT_EQ(bed.window->rootViewController()->presentedViewController(), own->get())
             << bed.driver->visibleTree();
         EXPECT_EQ(bed.host->topViewController(), own->get()) << bed.driver->visibleTree();
       },
       false},
      {"close, then start again in a new window",
       [&bed, again] {
         bed.closeWindow();
         bed.window = bed.host->makeWindow();
         bed.window->makeKeyAndVisible();
         bed.window->setRootViewController(std::make_shared<ui::ViewController>());
         again();
       },
       [&bed, againShown] {
         EXPECT_EQ(bed.host->windows().size(), 1u);
         againShown();
       },
       false},
      {"own screen over", [&bed, hostScreen] { bed.window->rootViewController()->present(hostScreen("host.notice"), true); },
       ownOnTop},
      {"close", [&bed] { bed.closeWindow(); }, [&bed] { EXPECT_TRUE(bed.host->windows().empty()); }},
      {"re-root", [&bed] { bed.replaceRoot(); },
       [&bed] {
         // A pop-up belongs to the window: a new root leaves it to the user.
         EXPECT_EQ(bed.host->topViewController(), bed.window->rootViewController().get());
         EXPECT_EQ(std::count_if(bed.window->subviews().begin(), bed.window->subviews().end(),
                                 [](const auto& v) { return !ui::Window::isPopup(*v); }),
                   1)
             << bed.driver->visibleTree();
       }},
  };
}

// Runs the way's act now (inside the result callback) or posts it to run just after.
inline void actIn(UiTestBed& bed, const HostWay& way, bool justAfter) {
  if (justAfter) {
    bed.loop.post(way.act);
  } else {
    way.act();
  }
}

// After a way: one key window again, with nothing presented over its root.
inline void putBackHost(UiTestBed& bed) {
  bed.reopenWindow();
  if (bed.window->rootViewController()->presentedViewController()) {
    bed.window->rootViewController()->dismiss(false);
    bed.loop.drain();
  }
}

// The ways acted on inside the result only: for a result that differs from one already run
// through them by its code alone.
inline std::vector<HostWay> insideOnly(std::vector<HostWay> ways) {
  for (HostWay& w : ways) w.alsoJustAfter = false;
  return ways;
}

// The ways that fit a notice, which leaves the call's screens up, acted on inside it: all but a
// screen of the host's over its root, which the call's screens hold.
inline std::vector<HostWay> noticeWays(std::vector<HostWay> ways) {
  std::erase_if(ways, [](const HostWay& w) { return std::string(w.name) == "own screen over"; });
  return insideOnly(std::move(ways));
}

// One case per way, acted on inside the call's result and just after it, each over a fresh
// HostRoot in the key window. `run` starts the call, has its result call `act` and waits until
// the call has ended and its requests have settled; then the alerts on top are answered, the
// way's check runs and the host is put back for the next case. For a notice, `after` ends the
// call where the way left it, once the host has been put back, and checks how it ended.
inline void forEachHostWay(UiTestBed& bed, const std::vector<HostWay>& ways, const std::string& label,
                           const std::function<void(HostRoot& root, const std::function<void()>& act)>& run,
                           const std::function<void()>& after = {}) {
  for (const HostWay& way : ways) {
    for (bool justAfter : {false, true}) {
      if (justAfter && !way.alsoJustAfter) continue;
      SCOPED_TRACE((label.empty() ? "" : label + ", ") + way.name + (justAfter ? ", just after" : ", inside"));
      if (!bed.window) bed.reopenWindow();
      auto root = std::make_shared<HostRoot>();
      bed.setRoot(root);
      bed.settle();
      run(*root, [&bed, &way, justAfter] { actIn(bed, way, justAfter); });
      if (::testing::Test::HasFatalFailure()) return;
      answerAlerts(bed);
      way.check();
      putBackHost(bed);
      if (after) after();
    }
  }
}

}  // namespace mvs::test
