// What the SDK core runs on: the main loop, the stores, the clock and the UUID source. The
// host (or a test) points these at its own objects before the core's singletons are first
// used; anything left unset takes the process default. The loop is held through its link: a
// copy (a manager's) reads it gone once the host has let it go, and falls back to nothing else.
#pragma once

#include "platform/clock.h"
#include "platform/device_info.h"
#include "platform/environment.h"
#include "platform/keychain_store.h"
#include "platform/loop_ref.h"
#include "platform/user_defaults.h"
#include "platform/uuid_source.h"

namespace mvs {

struct CoreEnvironment {
  platform::LoopRef mainLoop;
  platform::UserDefaults* userDefaults = nullptr;
  platform::KeychainStore* keychain = nullptr;
  platform::Clock* clock = nullptr;
  platform::UuidSource* uuidSource = nullptr;
  platform::DeviceInfo* deviceInfo = nullptr;
  ui::UiHost* uiHost = nullptr;
  platform::HostInfo hostInfo;

  // A copy with every unset field filled: the standard user defaults under the data root, the
  // process's keychain (the session's Secret Service, else files under the data root), the system clock, random UUIDs, a loop thread owned by the core (for hosts
  // and tools that bring no loop of their own), the system's device facts and the screen host
  // of that loop.
  CoreEnvironment resolved() const;

  // One field, or its default; only that default is created. The loop set reads "gone" once
  // it has started to go (what is posted on it is dropped); only an unset one takes the default.
  platform::LoopRef resolvedMainLoop() const;
  platform::UserDefaults& resolvedUserDefaults() const;
  platform::KeychainStore& resolvedKeychain() const;
  platform::Clock& resolvedClock() const;
  platform::UuidSource& resolvedUuidSource() const;
  platform::DeviceInfo& resolvedDeviceInfo() const;
  // The default host is one per loop, made on the loop resolved at that moment; it goes once
  // its loop has gone (the next call lets it go), and what its screens hold of it with it. Null
  // when none is set and the resolved loop has gone: no screen is shown on a loop that went.
  ui::UiHost* resolvedUiHost() const;
  // The screen of that host, without making one: the device's once the loop has gone.
  platform::ScreenMetrics resolvedScreen() const;

  // The platform-level part, resolved, for the libraries that take only that.
  platform::Environment platform() const;

  // The process-wide environment that the singletons and the class-level helpers read.
  static CoreEnvironment& shared();
};

}  // namespace mvs
