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
  // What a start hears, through its own failure callback and at once, while another check is
  // coming or on screen; that check is left as it was.
  static constexpr long kCheckUnderWayCode = 22002;
  static constexpr const char* kCheckUnderWayMessage = "活体检测正在进行中,请稍候再试";
  // What a start hears, through its own failure callback, when its screen cannot be shown: at
  // once without a controller or a main loop, else when the presentation is refused. The
  // message says why.
  static constexpr long kCannotShowCode = 22004;
  static constexpr const char* kNoControllerMessage = "没有视图控制器,无法展示活体检测";
  static constexpr const char* kNoMainLoopMessage = "没有主线程消息循环,无法展示活体检测";
  static constexpr const char* kPresentingMessage = "视图控制器正在展示其他界面,无法展示活体检测";
  static constexpr const char* kLeavingMessage = "视图控制器正在关闭,无法展示活体检测";
  static constexpr const char* kNotInWindowMessage = "视图控制器不在窗口中,无法展示活体检测";

  // Main loop. The screen is presented full screen, animated, 0.05 s later (an alert over the
  // caller is waited for: the screen comes once it has been closed). Runs on
  // LivenessEnvironment::shared(), whose loop and screen host default to the caller's. One
  // check at a time: from this call until its screen has been dismissed (or its presentation
  // was refused), a further call is refused with kCheckUnderWayCode.
  static void faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC, FaceLiveSuccessHandler handler,
                              std::function<void()> success,
                              std::function<void(long code, const std::string& message)> failure);
};

}  // namespace mvs
