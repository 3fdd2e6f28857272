// The resend button with its countdown: disabled while it counts, "%ld秒" each second, then
// "重新获取" and taps again. The countdown ticks on the main loop and holds the button weakly,
// so it never outlives the button.
#pragma once

#include <functional>
#include <memory>

#include "platform/main_loop.h"
#include "platform/ui/controls.h"
#include "platform/ui/repeating_timer.h"

namespace mvs {

class MERQTimerButton : public ui::Button {
 public:
  static constexpr const char* kInitialTitle = "获取验证码";
  static constexpr const char* kAgainTitle = "重新获取";

  explicit MERQTimerButton(platform::MainLoop& loop);
  ~MERQTimerButton() override;

  long timeInterval = 60;  // seconds
  // With YES every registered action first restarts the countdown.
  bool isCountiue = true;

  // Registers an action for taps; with isCountiue the countdown start comes before it.
  void addTarget(std::function<void()> action);
  void timerButtonPressed();
  void timerCountDown();
  // The next tick ends the countdown.
  void timerStop() { remaining_ = 0; }

  long remaining() const { return remaining_; }
  // The running countdown's timer; null when none.
  std::shared_ptr<ui::RepeatingTimer> timer() const { return timer_.lock(); }
  const char* kind() const override { return "MERQTimerButton"; }

 private:
  const std::shared_ptr<platform::LoopLink> loop_;  // the button may outlive its loop
  long remaining_ = 0;
  std::weak_ptr<ui::RepeatingTimer> timer_;
  std::shared_ptr<ui::RepeatingTimer> running_;  // the loop does not own timers here
};

}  // namespace mvs
