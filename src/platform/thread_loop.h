// A main loop on a thread of its own, for the tools and the loopback tests. Tasks and timers
// run on that one thread; any thread may post.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/main_loop.h"

namespace mvs::platform {

class ThreadLoop : public MainLoop {
 public:
  ThreadLoop();
  // Stops the thread; queued tasks and pending timers are dropped without running. Must not be
  // called from the loop's own thread.
  ~ThreadLoop() override;
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  bool cancel(TimerId id) override;
  bool isLoopThread() const override;

  // For tests: waits until the predicate, evaluated on the loop thread after every task and
  // every few milliseconds, holds, or the wall time runs out. True when it held. Because the
  // predicate runs on the loop, it may read state that tasks write without further locking.
  bool runUntil(std::function<bool()> predicate, std::chrono::milliseconds wallTimeout);

 protected:
  void queue(Task task) override;
  TimerId queueAfter(Duration delay, Task task) override;

 private:
  using Clock = std::chrono::steady_clock;
  using TimerKey = std::pair<Clock::time_point, uint64_t>;
  struct Waiter {
    std::function<bool()> predicate;
    bool satisfied = false;
    bool removed = false;
    bool busy = false;
  };

  void run();
  void checkWaiters();

  mutable std::mutex mutex_;
  std::condition_variable wake_;      // the loop thread waits on it
  std::condition_variable waiterCv_;  // runUntil callers wait on it
  std::deque<Task> tasks_;
  std::map<TimerKey, std::pair<TimerId, Task>> timers_;
  std::unordered_map<TimerId, TimerKey> timerKeys_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::atomic<bool> hasWaiters_{false};  // spares the loop a lock per task when no test waits
  uint64_t seq_ = 0;
  TimerId nextId_ = 1;
  bool stop_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace mvs::platform
