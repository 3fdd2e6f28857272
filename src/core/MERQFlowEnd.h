// The one end of a flow whose screens wait on the user (an enrolment, a PIN change, a scan, an
// identity capture, a confirmation alert). The screens that can end the flow share one of these,
// and so does whatever carries their end on (a dismissal's completion); the flow's own end
// marks it. When the last of them lets go before that end, the host has taken the screens
// away (a log-out that dismisses everything its root presents, a closed window, a new root) or
// never let them show, and the flow takes its cancel path: once, posted on the main loop, so
// the host never hears it inside its own call. A flow whose outcome is already known (its last
// request answered) while its screens are still on their way out reports that outcome there
// instead: the caller hears what the request did, never a cancel for it.
#pragma once

#include <functional>
#include <memory>

#include "platform/main_loop.h"

namespace mvs {

class MERQFlowEnd {
 public:
  // A flow that reports nothing when it is let go unended.
  MERQFlowEnd() = default;
  MERQFlowEnd(platform::MainLoop& loop, std::function<void()> cancel);
  ~MERQFlowEnd();
  MERQFlowEnd(const MERQFlowEnd&) = delete;
  MERQFlowEnd& operator=(const MERQFlowEnd&) = delete;

  // True the first time: the caller ends the flow. False once it has ended.
  bool end();
  // From now on, letting go unended reports `outcome` in place of the cancel. It must not
  // hold this end (it would never be let go).
  void reportWhenLeft(std::function<void()> outcome);
  bool ended() const { return ended_; }

 private:
  std::shared_ptr<platform::LoopLink> loop_;
  std::function<void()> cancel_;
  bool ended_ = false;
};

}  // namespace mvs
