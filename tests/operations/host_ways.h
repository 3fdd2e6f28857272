// What a host does inside a call's result, or just after it, while the call's screens may still
// be sliding away: it logs out to its own log-in screen, starts the call again, shows its own
// screen over its root, closes its window or puts a new root in it. Each way checks what the
// host finds once the screens have settled.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
};

// The ways, on a bed whose key window holds a HostRoot whose counts were cleared while the
// call's last screen was up. `again` starts the same call again; `againShown` checks that its
// first screen shows, and ends that call. `covered`: that last screen covered the root (a full
// screen, not an alert or a pop-up), so the root hears it go.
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
  return {
      {"log-out",
       [&bed, hostScreen] {
         auto root = bed.window->rootViewController();
         root->dismiss(false, [root, hostScreen] { root->present(hostScreen("host.login"), true); });
       },
       ownOnTop},
      {"start again", std::move(again), std::move(againShown)},
      {"own screen over", [&bed, hostScreen] { bed.window->rootViewController()->present(hostScreen("host.notice"), true); },
       ownOnTop},
      {"close", [&bed] { bed.closeWindow(); }, [&bed] { EXPECT_TRUE(bed.host->windows().empty()); }},
      {"re-root", [&bed] { bed.replaceRoot(); },
       [&bed] {
         EXPECT_EQ(bed.host->topViewController(), bed.window->rootViewController().get());
         EXPECT_EQ(bed.window->subviews().size(), 1u) << bed.driver->visibleTree();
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

// After a way: a key window again, with nothing presented over its root.
inline void putBackHost(UiTestBed& bed) {
  bed.reopenWindow();
  if (bed.window->rootViewController()->presentedViewController()) {
    bed.window->rootViewController()->dismiss(false);
    bed.loop.drain();
  }
}

// One case per way, acted on inside the call's result and just after it, each over a fresh
// HostRoot in the key window. `run` starts the call, has its result call `act` and waits until
// the call has ended and its requests have settled; then the way's check runs and the host is
// put back for the next case.
inline void forEachHostWay(UiTestBed& bed, const std::vector<HostWay>& ways, const std::string& label,
                           const std::function<void(HostRoot& root, const std::function<void()>& act)>& run) {
  for (const HostWay& way : ways) {
    for (bool justAfter : {false, true}) {
      SCOPED_TRACE((label.empty() ? "" : label + ", ") + way.name + (justAfter ? ", just after" : ", inside"));
      auto root = std::make_shared<HostRoot>();
      bed.setRoot(root);
      bed.settle();
      run(*root, [&bed, &way, justAfter] { actIn(bed, way, justAfter); });
      if (::testing::Test::HasFatalFailure()) return;
      way.check();
      putBackHost(bed);
    }
  }
}

}  // namespace mvs::test
