// The core's environment hands the screen host, the device facts and the host app's facts on
// to the libraries that take only the platform-level environment; a host that brings no screen
// host gets one on each loop it runs the core on.
#include <gtest/gtest.h>

#include <future>

#include "core/MERQCasheTimeManager.h"
#include "core/MERQCashePinManager.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "platform/ui/alert.h"
#include "tests/core/scripted_operations.h"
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
  EXPECT_EQ(p.mainLoop.link(), t.loop.link());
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
  ui::UiHost& host = *env.resolvedUiHost();
  EXPECT_EQ(host.loop().link(), t.loop.link());
  EXPECT_EQ(env.resolvedUiHost(), &host);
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
        ui::UiHost& host = *manager.environment().resolvedUiHost();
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
      onLoop(first, [&] { EXPECT_EQ(firstRoot->host(), shared.resolvedUiHost()); });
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

namespace mvs {
namespace {

// Holds the certificate lookups it is given; never answers.
class QuietOperations : public test::ScriptedOperations {
 public:
  using ScriptedOperations::ScriptedOperations;
  void getCertDetailWithCertType(long, std::function<void(const Certfile&)>, MERQFailureBlock) override { ++lookups; }
  int lookups = 0;
};

// A host that brings no screen host uses the shared manager and the remember-PIN cache on a
// loop (a screen reads the theme colour, a PIN is remembered), then replaces that loop and goes
// on. On the next loop the cache's expiry timer is stopped and set again there and forgets the
// PIN at its minute, and a lookup's HUD shows on that loop's screens; nothing reaches the loop
// that went or its screen host.
TEST(SharedManagerAndCache, WorkOnTheLoopTheHostRunsThemOnNext) {
  test::CoreTestEnv t;
  CoreEnvironment& shared = CoreEnvironment::shared();
  const CoreEnvironment saved = shared;
  for (const test::LoopWay& way : test::kLoopWays) {
    SCOPED_TRACE(way.name);
    test::LoopPair<platform::ManualLoop> loops;
    shared = t.env();
    shared.mainLoop = &loops.first();
    MERQSignManager& manager = MERQSignManager::shareInstance();
    MERQCashePinManager& cache = MERQCashePinManager::shared();
    EXPECT_EQ(manager.themeColor(), UIColorFromRGB(0xD61400));
    manager.setVoucherId("V1");
    cache.setCasheTime("30");
    cache.setRememberPin(true);
    MERQCasheTimeManager::casheTimeWithPin("482913");
    ASSERT_TRUE(cache.hasCount());

    platform::ManualLoop& next = loops.next(way.next);
    shared.mainLoop = &next;
    auto operations = std::make_shared<QuietOperations>(next);
    manager.setOperations(operations);
    auto root = std::make_shared<ui::ViewController>();
    auto window = shared.resolvedUiHost()->makeWindow();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    cache.endTimer();
    manager.getCertInfo("V1", 1, true, [](const Certfile&) {}, [](long, const std::string&) {});
    next.drain();
    EXPECT_EQ(operations->lookups, 1);
    auto* hud = dynamic_cast<ui::Hud*>(root->view().viewWithTag(MERQCommonFunction::kHudTag));
    ASSERT_NE(hud, nullptr) << "no HUD on the next loop's screens";
    EXPECT_FALSE(hud->hidden);
    t.clock.advance(std::chrono::minutes(31));
    next.advance(std::chrono::minutes(31));
    EXPECT_EQ(cache.voucherCount(), 0u) << "the PIN outlived its minute";
    EXPECT_FALSE(cache.hasCount());

    shared.resolvedUiHost()->closeWindow(window.get());
    window.reset();
    root.reset();
    next.drain();
    loops.end();
    manager.setOperations(nullptr);
  }
  shared = saved;
}

}  // namespace
}  // namespace mvs
