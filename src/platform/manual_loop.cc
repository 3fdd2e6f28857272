#include "platform/manual_loop.h"

#include "platform/fixed_clock.h"

#include <algorithm>

namespace mvs::platform {

ManualLoop::ManualLoop(FixedClock* clock) : clock_(clock), owner_(std::this_thread::get_id()) {}

ManualLoop::~ManualLoop() { closeLink(); }

void ManualLoop::queue(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
}

TimerId ManualLoop::queueAfter(Duration delay, Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Saturate: a delay past the clock's range would wrap into the past and fire at once.
  TimerKey key{now_ + std::clamp(delay, Duration(0), Duration::max() - now_), seq_++};
  TimerId id = nextId_++;
  timers_.emplace(key, std::make_pair(id, std::move(task)));
  timerKeys_.emplace(id, key);
  return id;
}

bool ManualLoop::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = timerKeys_.find(id);
  if (it == timerKeys_.end()) return false;
  timers_.erase(it->second);
  timerKeys_.erase(it);
  return true;
}

bool ManualLoop::isLoopThread() const { return std::this_thread::get_id() == owner_; }

// Tasks run outside the lock so that they may post, set and cancel timers.
bool ManualLoop::runOneTask() {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  if (task) task();
  return true;
}

bool ManualLoop::fireOneTimerDueBy(Duration limit) {
  Task task;
  Duration due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > limit) return false;
    due = it->first.first;
    task = std::move(it->second.second);
    timerKeys_.erase(it->second.first);
    timers_.erase(it);
  }
  moveTo(due);
  if (task) task();
  return true;
}

void ManualLoop::moveTo(Duration t) {
  Duration step;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (t <= now_) return;
    step = t - now_;
    now_ = t;
  }
  if (clock_) clock_->advance(step);
}

size_t ManualLoop::drain() {
  size_t ran = 0;
  for (;;) {
    if (runOneTask()) {
      ++ran;
      continue;
    }
    if (fireOneTimerDueBy(now())) {
      ++ran;
      continue;
    }
    return ran;
  }
}

size_t ManualLoop::advance(Duration d) {
  const Duration end = now() + std::max(d, Duration(0));
  size_t ran = drain();
  while (fireOneTimerDueBy(end)) ran += 1 + drain();
  moveTo(end);
  return ran + drain();
}

Duration ManualLoop::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

size_t ManualLoop::queuedTasks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

size_t ManualLoop::pendingTimers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.size();
}

}  // namespace mvs::platform
