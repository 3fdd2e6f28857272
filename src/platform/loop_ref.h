// A loop as an environment, or anything that outlives the call that gave it a loop, keeps it:
// through the loop's link, never its address. It is set from a loop that lives
// (`env.mainLoop = &loop`); from the moment that loop starts to go it reads "gone", and what is
// posted or set through it is dropped. A copy reaches the same loop.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/main_loop.h"

namespace mvs::platform {

class LoopRef {
 public:
  LoopRef() = default;
  // Implicit, so a host sets and clears the field as it would a pointer.
  LoopRef(std::nullptr_t) {}                                           // NOLINT(google-explicit-constructor)
  LoopRef(MainLoop* loop) : LoopRef(loop ? loop->link() : nullptr) {}  // NOLINT(google-explicit-constructor)
  LoopRef(MainLoop& loop) : LoopRef(loop.link()) {}                    // NOLINT(google-explicit-constructor)
  explicit LoopRef(std::shared_ptr<LoopLink> link)
      : loop_(link ? std::make_shared<LinkedLoop>(std::move(link)) : nullptr) {}

  // A loop was set; it may have gone since.
  explicit operator bool() const { return loop_ != nullptr; }
  // A loop was set and has not started to go.
  bool alive() const { return loop_ && loop_->link()->alive(); }
  // The loop reached through its link (posts dropped once it has gone); only when set.
  MainLoop& operator*() const { return *loop_; }
  MainLoop* operator->() const { return loop_.get(); }
  // The loop's link; null when none was set.
  std::shared_ptr<LoopLink> link() const { return loop_ ? loop_->link() : nullptr; }

  // The same loop, or both unset.
  friend bool operator==(const LoopRef& a, const LoopRef& b) { return a.link() == b.link(); }

 private:
  std::shared_ptr<LinkedLoop> loop_;
};

}  // namespace mvs::platform
