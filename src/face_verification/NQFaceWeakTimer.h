// A timer on a main loop that does not keep its target alive: each firing performs the action
// on the target only while the target still lives. It stops by itself after its count of
// firings and can be invalidated from any thread. Releasing the timer invalidates it. The timer
// reaches its loop through the loop's link, so it may outlive the loop.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/main_loop.h"

namespace mvs {

class NQFaceWeakTimer : public std::enable_shared_from_this<NQFaceWeakTimer> {
 public:
  // What a firing performs: the action named `name`, on the live target.
  struct Selector {
    std::string name;
    std::function<void(void* target, NQFaceWeakTimer& timer)> perform;
  };
  template <class T>
  static Selector selector(std::string name, void (T::*method)(NQFaceWeakTimer&)) {
    return {std::move(name), [method](void* target, NQFaceWeakTimer& timer) { (static_cast<T*>(target)->*method)(timer); }};
  }

  // Made and scheduled; made where `dispatchQueue` lives.
  template <class T>
  static std::shared_ptr<NQFaceWeakTimer> scheduledTimerWithTimeInterval(double timeInterval, const std::weak_ptr<T>& target,
                                                                         Selector selector, std::any userInfo, bool repeats,
                                                                         int32_t repeatCount, platform::MainLoop* dispatchQueue) {
    auto timer = create(timeInterval, target, std::move(selector), std::move(userInfo), repeats, repeatCount, dispatchQueue);
    timer->schedule();
    return timer;
  }
  // Made, not yet running.
  template <class T>
  static std::shared_ptr<NQFaceWeakTimer> create(double timeInterval, const std::weak_ptr<T>& target, Selector selector,
                                                 std::any userInfo, bool repeats, int32_t repeatCount,
                                                 platform::MainLoop* dispatchQueue) {
    return std::shared_ptr<NQFaceWeakTimer>(new NQFaceWeakTimer(timeInterval, std::weak_ptr<void>(target), std::move(selector),
                                                                std::move(userInfo), repeats, repeatCount, dispatchQueue));
  }
  // Interval 0, no target, no action, one firing, no loop (schedule does nothing).
  static std::shared_ptr<NQFaceWeakTimer> create();

  ~NQFaceWeakTimer();
  NQFaceWeakTimer(const NQFaceWeakTimer&) = delete;
  NQFaceWeakTimer& operator=(const NQFaceWeakTimer&) = delete;

  // First firing one interval from now, then one each interval.
  void schedule();
  // One firing now, on the calling thread.
  void fire();
  // For good; only the first call cancels. Any thread.
  void invalidate();
  bool isValid() const { return !(timerFlags_.load() & kTimerIsInvalidated); }

  double timeInterval() const { return timeInterval_; }
  bool repeats() const { return repeats_; }
  const std::any& userInfo() const { return userInfo_; }
  // Remaining firings after the next one.
  int32_t repeatCount() const { return repeatCount_.load(); }
  void setRepeatCount(int32_t count) { repeatCount_.store(count - 1); }
  double tolerance() const;
  // Restarts the period only when the value changes. The loop fires on time, so the allowed
  // lateness is kept but never used.
  void setTolerance(double tolerance);

  std::string description() const;

 private:
  static constexpr uint32_t kTimerIsInvalidated = 1;
  NQFaceWeakTimer(double timeInterval, std::weak_ptr<void> target, Selector selector, std::any userInfo, bool repeats,
                  int32_t repeatCount, platform::MainLoop* dispatchQueue);
  void resetTimerProperties();
  void arm();
  void timerFired();

  const double timeInterval_;
  const std::weak_ptr<void> target_;
  const Selector selector_;
  const std::any userInfo_;
  const bool repeats_;
  std::atomic<int32_t> repeatCount_;
  const std::shared_ptr<platform::LoopLink> queue_;
  std::atomic<uint32_t> timerFlags_{0};
  mutable std::mutex mutex_;  // the tolerance and the pending loop timer
  double tolerance_ = 0;
  platform::TimerId pending_ = 0;
  bool scheduled_ = false;
};

}  // namespace mvs
