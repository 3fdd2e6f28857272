#include "platform/ui/repeating_timer.h"

namespace mvs::ui {

struct RepeatingTimer::State {
  std::shared_ptr<platform::LoopLink> loop;
  Duration interval;
  std::weak_ptr<const void> target;
  std::function<void()> tick;
  bool valid = true;
  long long ticks = 0;
  platform::TimerId pending = 0;
};

// The loop's hold on the timer until its next tick. A loop that lets it go unrun (the loop has
// gone) ends the timer: nothing would ever tick it again.
struct RepeatingTimer::Firing {
  explicit Firing(std::shared_ptr<State> s) : state(std::move(s)) {}
  Firing(const Firing&) = delete;
  Firing& operator=(const Firing&) = delete;
  std::shared_ptr<State> state;
  bool ran = false;
  ~Firing() {
    if (!ran) stop(*state);
  }
};

std::shared_ptr<RepeatingTimer> RepeatingTimer::schedule(std::shared_ptr<platform::LoopLink> loop, Duration interval,
                                                         std::weak_ptr<const void> target, std::function<void()> tick) {
  auto state = std::make_shared<State>(State{std::move(loop), interval > Duration{0} ? interval : Duration{1},
                                             std::move(target), std::move(tick)});
  arm(state);
  return std::shared_ptr<RepeatingTimer>(new RepeatingTimer(state));
}

void RepeatingTimer::arm(const std::shared_ptr<State>& state) {
  // The loop holds the state, never the target.
  auto firing = std::make_shared<Firing>(state);
  state->pending = state->loop->postAfter(state->interval, [firing] {
    firing->ran = true;
    const std::shared_ptr<State>& state = firing->state;
    state->pending = 0;
    if (!state->valid) return;
    auto target = state->target.lock();
    if (!target) return stop(*state);
    ++state->ticks;
    arm(state);  // before the tick, which may invalidate
    if (state->tick) {
      auto tick = state->tick;
      tick();
    }
  });
}

void RepeatingTimer::stop(State& state) {
  state.valid = false;
  state.pending = 0;
  // Last: what the tick holds may reach this timer as it goes.
  auto tick = std::move(state.tick);
  state.tick = nullptr;
}

void RepeatingTimer::invalidate() {
  if (!state_->valid) return;
  const platform::TimerId pending = state_->pending;
  stop(*state_);
  if (pending) state_->loop->cancel(pending);
}

bool RepeatingTimer::isValid() const { return state_->valid; }
long long RepeatingTimer::ticks() const { return state_->ticks; }

}  // namespace mvs::ui
