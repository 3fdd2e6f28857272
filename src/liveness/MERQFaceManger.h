// The one door into the liveness check: presents the check over the caller's screen and wires
// the caller's upload handler and final reports into it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "liveness/MV_LivingCheckViewController.h"

namespace mvs {

class MERQFaceManger {
 public:
  // Main loop. The screen is presented full screen, animated, 0.05 s later. Runs on
  // LivenessEnvironment::shared(), whose loop and screen host default to the caller's.
  static void faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC, FaceLiveSuccessHandler handler,
                              std::function<void()> success,
                              std::function<void(long code, const std::string& message)> failure);
};

}  // namespace mvs
