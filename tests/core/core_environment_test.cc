// The core's environment hands the screen host, the device facts and the host app's facts on
// to the libraries that take only the platform-level environment; a host that brings no screen
// host gets one on each loop it runs the core on.
#include <gtest/gtest.h>

#include <future>

#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "testsupport/core_test_env.h"
#include "platform/fixed_device_info.h"
#include "platform/paths.h"
#include "platform/thread_loop.h"
#include "platform/ui/ui_host.h"
#include "tests/platform/loop_ways.h"

namespace mvs {
namespace {

TEST(CoreEnvironment, PlatformEnvironmentCarriesTheScreenHostDeviceAndHostFacts) {
  test::CoreTestEnv t;
  platform::FixedDeviceInfo device;
  device.metrics.width = 414;
  ui::UiHost host(t.loop, device);
  CoreEnvironment env = t.env();
  env.deviceInfo = &device;
  env.uiHost = &host;
  env.hostInfo = {"证书助手", "2.3"};

  auto resolved = env.resolved();
  EXPECT_EQ(resolved.uiHost, &host);
  EXPECT_EQ(resolved.deviceInfo, &device);
  auto p = env.platform();
  EXPECT_EQ(p.mainLoop, &t.loop);
  EXPECT_EQ(p.uiHost, &host);
  EXPECT_EQ(p.deviceInfo, &device);
  EXPECT_EQ(p.hostInfo.displayName, "证书助手");
  EXPECT_EQ(p.hostInfo.shortVersion, "2.3");
  EXPECT_EQ(p.resourceRoot, platform::resourceRoot());
  EXPECT_EQ(p.uiHost->mainScreen().width, 414);
  EXPECT_EQ(p.uiHost->systemVersion, "11.0");
}

TEST(CoreEnvironment, DefaultScreenHostRunsOnTheResolvedLoop) {
  test::CoreTestEnv t;
  CoreEnvironment env = t.env();
  ui::UiHost& host = env.resolvedUiHost();
  EXPECT_EQ(host.loop().link(), t.loop.link());
  EXPECT_EQ(&env.resolvedUiHost(), &host);
  EXPECT_EQ(&host.device(), &env.resolvedDeviceInfo());
}

// Runs `work` on the loop's own thread, and waits for it.
void onLoop(platform::ManualLoop&, const std::function<void()>& work) { work(); }
void onLoop(platform::ThreadLoop& loop, const std::function<void()>& work) {
  std::promise<void> done;
  loop.post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Until the screen has been presented on `root`, past the presenting helper's delay.
bool presentedOn(platform::ManualLoop& loop, ui::ViewController& root, const ui::ViewController& screen) {
  loop.advance(MERQCommonFunction::kPresentDelay);
  return root.presentedViewController() == &screen;
}
bool presentedOn(platform::ThreadLoop& loop, ui::ViewController& root, const ui::ViewController& screen) {
  return loop.runUntil([&] { return root.presentedViewController() == &screen; }, std::chrono::seconds(20));
}

// A host (a tool, a test bed) that runs the core on a loop of its own and brings no screen host:
// it puts its root in a window of the core's and starts a screen flow there. Then it ends that
// loop and makes another, or runs another beside it, and makes a new manager. The manager and
// the flows it starts next use a screen host on the new loop, nothing reaches the loop that went,
// and the screen host of that loop has gone with it.
TEST(DefaultScreenHost, FollowsTheLoopTheHostRunsTheCoreOn) {
  test::CoreTestEnv t;
  CoreEnvironment& shared = CoreEnvironment::shared();
  const CoreEnvironment saved = shared;
  auto run = [&]<class Loop>(const test::LoopWay& way) {
    SCOPED_TRACE(way.name);
    shared = t.env();
    shared.uiHost = nullptr;
    test::LoopPair<Loop> loops;
    // A flow on the loop: the host's root in a window of the core's screen host, the flow's
    // screen presented on it.
    auto startFlow = [&](Loop& loop) {
      shared.mainLoop = &loop;
      auto root = std::make_shared<ui::ViewController>(), screen = std::make_shared<ui::ViewController>();
      onLoop(loop, [&] {
        MERQSignManager manager(shared);
        ui::UiHost& host = *manager.environment().uiHost;
        EXPECT_EQ(host.loop().link(), loop.link());
        auto window = host.makeWindow();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        MERQCommonFunction::presentToViewControllers(screen);
      });
      EXPECT_TRUE(presentedOn(loop, *root, *screen));
      return root;
    };
    Loop& first = loops.first();
    auto firstRoot = startFlow(first);
    const void* place = &first;
    Loop& next = loops.next(way.next);
    if (way.next == test::NextLoop::InTheFirstsPlace) {
      ASSERT_EQ(static_cast<const void*>(&next), place);
    }
    auto secondRoot = startFlow(next);
    if (way.next == test::NextLoop::BesideTheFirst) {
      // Each loop keeps its own.
      shared.mainLoop = &first;
      onLoop(first, [&] { EXPECT_EQ(firstRoot->host(), &shared.resolvedUiHost()); });
    } else {
      EXPECT_EQ(firstRoot->host(), nullptr) << "the screen host of the loop that went is still there";
    }
    onLoop(next, [&] { secondRoot.reset(); });
    loops.end();
  };
  for (const test::LoopWay& way : test::kLoopWays) run.template operator()<platform::ManualLoop>(way);
  // Loops on threads of their own: the screen host of the one that went is let go on the next.
  run.template operator()<platform::ThreadLoop>(test::kLoopWays[0]);
  shared = saved;
}

}  // namespace
}  // namespace mvs
