// Camera and microphone access for the liveness screen. A refusal runs the caller's denial
// step on the main loop and then shows where in the settings to allow access.
#pragma once

#include <functional>
#include <string>

#include "liveness/LivenessEnvironment.h"

namespace mvs {

class MERQ_FaceAuthorization {
 public:
  MERQ_FaceAuthorization() = delete;
  static void cameraAuthorization(std::function<void()> failure);
  static void microphoneAuthorization(std::function<void()> failure);
  // The alert's title for "相机" or "麦克风", naming the host when it has a display name.
  static std::string tipsText(const std::string& hardwareName);
};

}  // namespace mvs
