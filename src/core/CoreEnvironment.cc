#include "core/CoreEnvironment.h"

#include "platform/paths.h"
#include "platform/per_loop.h"
#include "platform/random_uuid_source.h"
#include "platform/system_device_info.h"
#include "platform/system_clock.h"
#include "platform/thread_loop.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

const platform::LoopRef& defaultLoop() {
  // Never destroyed: a loop thread joined during static destruction could deadlock with a
  // task that is still using another static.
  static auto* loop = new platform::ThreadLoop();
  static const auto* ref = new platform::LoopRef(*loop);
  return *ref;
}

}  // namespace

CoreEnvironment CoreEnvironment::resolved() const {
  CoreEnvironment env;
  env.mainLoop = resolvedMainLoop();
  env.userDefaults = &resolvedUserDefaults();
  env.keychain = &resolvedKeychain();
  env.clock = &resolvedClock();
  env.uuidSource = &resolvedUuidSource();
  env.deviceInfo = &resolvedDeviceInfo();
  env.uiHost = resolvedUiHost();
  env.hostInfo = hostInfo;
  return env;
}

platform::LoopRef CoreEnvironment::resolvedMainLoop() const { return mainLoop ? mainLoop : defaultLoop(); }

platform::UserDefaults& CoreEnvironment::resolvedUserDefaults() const {
  return userDefaults ? *userDefaults : platform::UserDefaults::standard();
}

platform::KeychainStore& CoreEnvironment::resolvedKeychain() const {
  return keychain ? *keychain : platform::standardKeychain();
}

platform::Clock& CoreEnvironment::resolvedClock() const { return clock ? *clock : platform::SystemClock::shared(); }

platform::UuidSource& CoreEnvironment::resolvedUuidSource() const {
  return uuidSource ? *uuidSource : platform::RandomUuidSource::shared();
}

platform::DeviceInfo& CoreEnvironment::resolvedDeviceInfo() const {
  if (deviceInfo) return *deviceInfo;
  static auto* device = new platform::SystemDeviceInfo();
  return *device;
}

ui::UiHost* CoreEnvironment::resolvedUiHost() const {
  if (uiHost) return uiHost;
  // Never destroyed, like the default loop: the loops of its hosts may still run at exit.
  static auto* hosts = new platform::PerLoop<ui::UiHost>(platform::PerLoop<ui::UiHost>::Gone::Freed);
  const platform::LoopRef loop = resolvedMainLoop();
  platform::DeviceInfo& device = resolvedDeviceInfo();
  return hosts->get(loop.link(), [&] { return std::make_unique<ui::UiHost>(*loop, device); });
}

platform::ScreenMetrics CoreEnvironment::resolvedScreen() const {
  return uiHost ? uiHost->mainScreen() : resolvedDeviceInfo().screen();
}

platform::Environment CoreEnvironment::platform() const {
  return {resolvedMainLoop(), resolvedUiHost(), &resolvedDeviceInfo(), hostInfo, platform::resourceRoot()};
}

CoreEnvironment& CoreEnvironment::shared() {
  static CoreEnvironment env;
  return env;
}

}  // namespace mvs
