/*
 * Runs the countdown as a one-second repeating timer that a tap starts and the ticks end. Each
 * tick lowers remaining_ and rewrites the title, and the tick that brings it below 1 restores taps
 * and drops the timer.
 */
#include "screens/enrolment/MERQTimerButton.h"

#include <chrono>

namespace mvs {

MERQTimerButton::MERQTimerButton(platform::MainLoop& loop) : loop_(loop.link()) {
  setTitleColor(ui::Color::white());
  font = ui::Font::system(13);
}

MERQTimerButton::~MERQTimerButton() {
  if (running_) running_->invalidate();
}

void MERQTimerButton::addTarget(std::function<void()> action) {
  if (isCountiue) {
    addAction(ui::ControlEvent::TouchUpInside, [this] { timerButtonPressed(); });
  }
  addAction(ui::ControlEvent::TouchUpInside, std::move(action));
}

void MERQTimerButton::timerButtonPressed() {
  // Blocks taps until the first tick, which switches to userInteractionEnabled instead. With 60
  // seconds that tick already shows 59.
  enabled = false;
  remaining_ = timeInterval;
  if (running_) running_->invalidate();
  // The button must be owned by a shared_ptr before it is pressed.
  auto self = std::static_pointer_cast<MERQTimerButton>(shared_from_this());
  running_ = ui::RepeatingTimer::schedule<MERQTimerButton>(loop_, std::chrono::seconds(1), self,
                                                           [](MERQTimerButton& b) { b.timerCountDown(); });
  timer_ = running_;
}

void MERQTimerButton::timerCountDown() {
  --remaining_;
  setTitle(std::to_string(remaining_) + "秒");
  // Looks active while it counts, but takes no taps.
  enabled = true;
  userInteractionEnabled = false;
  if (remaining_ < 1) {
    setTitle(kAgainTitle);
    userInteractionEnabled = true;
    if (running_) running_->invalidate();
    running_.reset();
    timer_.reset();
  }
}

}  // namespace mvs
