// A timer that ticks every interval on the main loop until invalidated. It holds its target
// weakly: once the target is gone the timer stops by itself, so a countdown never keeps a
// closed screen alive. It reaches its loop through the loop's link: a timer that outlives its
// loop stops, lets its tick go (and what the tick holds), and invalidating it reaches nothing.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "platform/main_loop.h"

namespace mvs::ui {

class RepeatingTimer {
 public:
  using Duration = platform::Duration;

  // Ticks at interval, 2 × interval, ... after now, without drift. The tick runs only while
  // `target` lives.
  static std::shared_ptr<RepeatingTimer> schedule(std::shared_ptr<platform::LoopLink> loop, Duration interval,
                                                  std::weak_ptr<const void> target, std::function<void()> tick);
  // On a loop that lives now.
  static std::shared_ptr<RepeatingTimer> schedule(platform::MainLoop& loop, Duration interval,
                                                  std::weak_ptr<const void> target, std::function<void()> tick) {
    return schedule(loop.link(), interval, std::move(target), std::move(tick));
  }
  // The same with the target handed to each tick, so the tick need not capture it.
  template <class T, class Loop>
  static std::shared_ptr<RepeatingTimer> schedule(Loop&& loop, Duration interval, const std::shared_ptr<T>& target,
                                                  std::type_identity_t<std::function<void(T&)>> tick) {
    std::weak_ptr<T> weak = target;
    return schedule(std::forward<Loop>(loop), interval, std::weak_ptr<const void>(target),
                    std::function<void()>([weak, tick = std::move(tick)] {
                      if (auto t = weak.lock()) tick(*t);
                    }));
  }
  // Dropping the handle does not stop the timer; invalidate() or the target's end does.
  ~RepeatingTimer() = default;

  void invalidate();
  bool isValid() const;
  long long ticks() const;

 private:
  struct State;
  struct Firing;
  explicit RepeatingTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void arm(const std::shared_ptr<State>& state);
  static void stop(State& state);
  std::shared_ptr<State> state_;
};

}  // namespace mvs::ui
