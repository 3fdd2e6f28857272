// A main loop for tests: no threads and a manual clock. Nothing runs until the test calls
// drain() or advance(), so a long countdown or an expiry runs in microseconds and in a fixed
// order.
#pragma once

#include <map>
#include <mutex>
#include <deque>
#include <thread>
#include <unordered_map>

#include "platform/main_loop.h"

namespace mvs::platform {

class FixedClock;

class ManualLoop : public MainLoop {
 public:
  // When a clock is given, advance() moves it forward by the same amounts, so wall-clock
  // readings and loop timers agree.
  explicit ManualLoop(FixedClock* clock = nullptr);
  ~ManualLoop() override;
  ManualLoop(const ManualLoop&) = delete;
  ManualLoop& operator=(const ManualLoop&) = delete;

  bool cancel(TimerId id) override;
  // The thread that created the loop, which is the one expected to drive it.
  bool isLoopThread() const override;

  // Runs queued tasks, and timers due by now, until nothing is left to run at this moment.
  // Returns how many ran.
  size_t drain();

  // Moves the manual clock forward by d: each timer that falls due fires at its due time, in
  // due-time then setting order, and the tasks it posts run before the next timer.
  // Returns how many tasks and timers ran.
  size_t advance(Duration d);

  // Time since the loop was made, on the manual clock.
  Duration now() const;
  size_t queuedTasks() const;
  size_t pendingTimers() const;

 protected:
  void queue(Task task) override;
  TimerId queueAfter(Duration delay, Task task) override;

 private:
  using TimerKey = std::pair<Duration, uint64_t>;  // due time, setting order
  bool runOneTask();
  bool fireOneTimerDueBy(Duration limit);
  void moveTo(Duration t);

  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  std::map<TimerKey, std::pair<TimerId, Task>> timers_;
  std::unordered_map<TimerId, TimerKey> timerKeys_;
  Duration now_{0};
  uint64_t seq_ = 0;
  TimerId nextId_ = 1;
  FixedClock* clock_;
  std::thread::id owner_;
};

}  // namespace mvs::platform
