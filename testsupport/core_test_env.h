// A core environment for tests: a manual main loop whose clock is the wall clock the core
// reads, fixed UUIDs, and user defaults and a keychain in a temporary folder.
#pragma once

#include <string>

#include "core/CoreEnvironment.h"
#include "platform/fixed_clock.h"
#include "platform/fixed_uuid_source.h"
#include "platform/keychain.h"
#include "platform/manual_loop.h"
#include "platform/user_defaults.h"
#include "testsupport/temp_dir.h"

namespace mvs::test {

// 2024-03-01 08:00:00 UTC.
inline constexpr int64_t kTestStartMillis = 1709280000000;

struct CoreTestEnv {
  TempDir dir{"mvs-core"};
  platform::FixedClock clock{kTestStartMillis};
  platform::ManualLoop loop{&clock};
  platform::UserDefaults defaults{dir.file("defaults.json")};
  platform::Keychain keychain{dir.file("keychain")};
  platform::FixedUuidSource uuids;

  CoreEnvironment env() {
    CoreEnvironment e;
    e.mainLoop = &loop;
    e.userDefaults = &defaults;
    e.keychain = &keychain;
    e.clock = &clock;
    e.uuidSource = &uuids;
    return e;
  }
};

}  // namespace mvs::test
