// A simulated progress for an upload whose real progress is unknown: it climbs quickly, slows
// down and waits at 0.9 until told the work is over, then runs to 1. Single precision
// throughout, ticking every 0.005 s on the main loop.
#pragma once

#include <memory>

#include "platform/ui/repeating_timer.h"

namespace mvs {

class NQFaceFakeProgressDelegate {
 public:
  virtual ~NQFaceFakeProgressDelegate() = default;
  virtual void fakeProgressStart() {}
  virtual void fakeProgressRunning(float /*progress*/) {}
  virtual void fakeProgressFinish() {}
};

class NQFaceFakeProgress {
 public:
  static constexpr platform::Duration kTickInterval{5};

  NQFaceFakeProgress() = default;
  explicit NQFaceFakeProgress(std::weak_ptr<NQFaceFakeProgressDelegate> delegate) : delegate(std::move(delegate)) {}
  ~NQFaceFakeProgress();
  NQFaceFakeProgress(const NQFaceFakeProgress&) = delete;
  NQFaceFakeProgress& operator=(const NQFaceFakeProgress&) = delete;

  std::weak_ptr<NQFaceFakeProgressDelegate> delegate;

  float progress() const { return progress_; }
  bool isFinish() const { return isFinish_; }
  // True while the timer runs.
  bool isRunning() const { return timer_ != nullptr; }

  // Below 1: tells the delegate, clears the finished mark and starts ticking. At 1: nothing.
  void start();
  // The real work is over: run to 1 from wherever the bar is.
  void finish();
  // Back to idle at 0.
  void reset();
  // One timer firing (public so a caller without a loop can step it).
  void tick();

 private:
  void schedule();
  void stopTimer();

  float progress_ = 0.0f;
  bool isFinish_ = false;
  std::shared_ptr<ui::RepeatingTimer> timer_;
  // The timer's target: it dies with this object, so a dropped progress stops ticking.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mvs
