#include "platform/ui/repeating_timer.h"

namespace mvs::ui {

struct RepeatingTimer::State {
  platform::MainLoop& loop;
  Duration interval;
  std::weak_ptr<const void> target;
  std::function<void()> tick;
  bool valid = true;
  long long ticks = 0;
  platform::TimerId pending = 0;
};

std::shared_ptr<RepeatingTimer> RepeatingTimer::schedule(platform::MainLoop& loop, Duration interval,
                                                         std::weak_ptr<const void> target, std::function<void()> tick) {
  auto state = std::make_shared<State>(State{loop, interval > Duration{0} ? interval : Duration{1}, std::move(target),
                                             std::move(tick)});
  arm(state);
  return std::shared_ptr<RepeatingTimer>(new RepeatingTimer(state));
}

void RepeatingTimer::arm(const std::shared_ptr<State>& state) {
  // The loop holds the state, never the target.
  state->pending = state->loop.postAfter(state->interval, [state] {
    state->pending = 0;
    if (!state->valid) return;
    auto target = state->target.lock();
    if (!target) {
      state->valid = false;
      state->tick = nullptr;
      return;
    }
    ++state->ticks;
    arm(state);  // before the tick, which may invalidate
    if (state->tick) {
      auto tick = state->tick;
      tick();
    }
  });
}

void RepeatingTimer::invalidate() {
  if (!state_->valid) return;
  state_->valid = false;
  if (state_->pending) state_->loop.cancel(state_->pending);
  state_->pending = 0;
  state_->tick = nullptr;
}

bool RepeatingTimer::isValid() const { return state_->valid; }
long long RepeatingTimer::ticks() const { return state_->ticks; }

}  // namespace mvs::ui
