// A one-shot timer that a main-thread object holds (a screen's pending step). It is set and
// cancelled through the link of the loop it runs on, so cancelling it once that loop has gone,
// or once another loop has become the current one, reaches nothing.
#pragma once

#include <memory>
#include <utility>

#include "platform/main_loop.h"

namespace mvs::platform {

class LoopTimer {
 public:
  // Sets it on `loop`, which lives now; the one it held is cancelled first.
  void set(MainLoop& loop, Duration delay, Task task) {
    cancel();
    link_ = loop.link();
    id_ = link_->postAfter(delay, std::move(task));
  }
  // Stops it when it has not fired yet.
  void cancel() {
    if (id_) link_->cancel(id_);
    fired();
  }
  // The task's first step: it holds nothing any more.
  void fired() {
    id_ = 0;
    link_.reset();
  }
  bool pending() const { return id_ != 0; }
  // Pending, and set on `loop` (not on one that has gone or that another has replaced).
  bool pendingOn(const MainLoop& loop) const { return id_ != 0 && link_ == loop.link(); }

 private:
  std::shared_ptr<LoopLink> link_;
  TimerId id_ = 0;
};

}  // namespace mvs::platform
