// The core's environment hands the screen host, the device facts and the host app's facts on
// to the libraries that take only the platform-level environment.
#include <gtest/gtest.h>

#include "testsupport/core_test_env.h"
#include "platform/fixed_device_info.h"
#include "platform/paths.h"
#include "platform/ui/ui_host.h"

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
  EXPECT_EQ(&host.loop(), &t.loop);
  EXPECT_EQ(&env.resolvedUiHost(), &host);
  EXPECT_EQ(&host.device(), &env.resolvedDeviceInfo());
}

}  // namespace
}  // namespace mvs
