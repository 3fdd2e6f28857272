// What the face verification package runs on. The host (or a test) points these at its own
// objects before the package is first used; anything left unset takes the process default.
#pragma once

#include "platform/device_info.h"
#include "platform/http_transport.h"
#include "platform/main_loop.h"
#include "platform/reachability.h"

namespace mvs {

struct NQFaceEnvironment {
  platform::MainLoop* mainLoop = nullptr;
  platform::HttpTransport* transport = nullptr;
  platform::DeviceInfo* deviceInfo = nullptr;
  platform::Reachability* reachability = nullptr;

  platform::MainLoop& resolvedMainLoop() const;
  platform::HttpTransport& resolvedTransport() const;
  platform::DeviceInfo& resolvedDeviceInfo() const;
  platform::Reachability& resolvedReachability() const;

  static NQFaceEnvironment& shared();
};

}  // namespace mvs
