#include "platform/thread_loop.h"

#include <algorithm>

#include "platform/log.h"

namespace mvs::platform {

ThreadLoop::ThreadLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
}

ThreadLoop::~ThreadLoop() {
  closeLink();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Dropped tasks may own objects whose destructors post again; release them outside the lock.
  std::deque<Task> tasks;
  std::map<TimerKey, std::pair<TimerId, Task>> timers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(tasks_);
    timers.swap(timers_);
  }
}

void ThreadLoop::queue(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

TimerId ThreadLoop::queueAfter(Duration delay, Task task) {
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Saturate: a delay past the clock's range would wrap into the past and fire at once.
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
    TimerKey key{now + std::clamp(delay, Duration(0), room), seq_++};
    id = nextId_++;
    timers_.emplace(key, std::make_pair(id, std::move(task)));
    timerKeys_.emplace(id, key);
  }
  wake_.notify_one();
  return id;
}

bool ThreadLoop::cancel(TimerId id) {
  Task dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = timerKeys_.find(id);
  if (it == timerKeys_.end()) return false;
  auto t = timers_.find(it->second);
  dropped = std::move(t->second.second);
  timers_.erase(t);
  timerKeys_.erase(it);
  return true;
}

bool ThreadLoop::isLoopThread() const { return std::this_thread::get_id() == threadId_; }

void ThreadLoop::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return;
    Task task;
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first.first <= Clock::now()) {
      auto it = timers_.begin();
      task = std::move(it->second.second);
      timerKeys_.erase(it->second.first);
      timers_.erase(it);
    } else if (!timers_.empty()) {
      // A copy: another thread may cancel this timer, and free its entry, while the loop waits.
      const auto due = timers_.begin()->first.first;
      wake_.wait_until(lock, due);
      continue;
    } else {
      wake_.wait(lock);
      continue;
    }
    lock.unlock();
    if (task) task();
    task = nullptr;  // captures die on the loop thread, before the next task
    checkWaiters();
    lock.lock();
  }
}

void ThreadLoop::checkWaiters() {
  if (!hasWaiters_.load(std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<Waiter>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : waiters_) {
      if (!w->removed && !w->satisfied) {
        w->busy = true;
        pending.push_back(w);
      }
    }
  }
  for (auto& w : pending) {
    bool held = w->predicate();
    std::lock_guard<std::mutex> lock(mutex_);
    w->busy = false;
    if (held) w->satisfied = true;
  }
  if (!pending.empty()) waiterCv_.notify_all();
}

bool ThreadLoop::runUntil(std::function<bool()> predicate, std::chrono::milliseconds wallTimeout) {
  if (isLoopThread()) {
    logError("platform", "ThreadLoop::runUntil called on the loop thread");
    return false;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->predicate = std::move(predicate);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(waiter);
    hasWaiters_.store(true, std::memory_order_release);
  }
  // The predicate is checked after every task; an empty task every few milliseconds also
  // catches state that changes off the loop (a server thread, a child process).
  const auto deadline = std::chrono::steady_clock::now() + wallTimeout;
  std::unique_lock<std::mutex> lock(mutex_);
  bool held = false;
  for (;;) {
    lock.unlock();
    post([] {});
    lock.lock();
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    held = waiterCv_.wait_until(lock, slice, [&] { return waiter->satisfied; });
    if (held || std::chrono::steady_clock::now() >= deadline) break;
  }
  waiter->removed = true;
  // The predicate may reference the caller's stack: wait until the loop is done with it.
  waiterCv_.wait(lock, [&] { return !waiter->busy; });
  held = held || waiter->satisfied;
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  hasWaiters_.store(!waiters_.empty(), std::memory_order_release);
  return held;
}

}  // namespace mvs::platform
