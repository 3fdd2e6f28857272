// What the libraries that show screens run on: the main loop, the screen host, the device's
// facts, the host app's own facts and the resource root. The SDK core's environment wraps it;
// the capture, liveness and face-verification libraries take it as it is.
#pragma once

#include <string>

#include "platform/device_info.h"
#include "platform/loop_ref.h"

namespace mvs::ui {
class UiHost;
}

namespace mvs::platform {

// The host application's facts, as its bundle would tell them.
struct HostInfo {
  std::string displayName;
  std::string shortVersion;
};

struct Environment {
  LoopRef mainLoop;
  ui::UiHost* uiHost = nullptr;
  DeviceInfo* deviceInfo = nullptr;
  HostInfo hostInfo;
  std::string resourceRoot;  // the resource root in force when the environment was made
};

}  // namespace mvs::platform
