// A serial queue owned by one object, for work that must leave the capture and main threads
// alone (encoding, file finishing). Tasks run one after another in posting order; the destructor
// waits until every task already posted has run, so work handed over is never lost.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch_queue.h"

namespace mvs::platform {

class SerialQueue {
 public:
  // While tasks keep coming (frames every 33 ms) the worker checks for work every millisecond
  // instead of being woken: posting stays cheap on the capture thread.
  explicit SerialQueue(std::string name)
      : queue_(DispatchQueue::serialPolled(std::move(name), std::chrono::milliseconds(1),
                                           std::chrono::milliseconds(250))) {}
  // Must not be called from the queue's own thread.
  ~SerialQueue() { queue_->waitIdle(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task) { queue_->async(std::move(task)); }
  bool isCurrent() const { return queue_->isCurrent(); }
  // Blocks until every task posted before the call has run (not from the queue itself).
  void waitIdle() { queue_->waitIdle(); }
  const std::string& name() const { return queue_->label(); }

 private:
  std::shared_ptr<DispatchQueue> queue_;
};

}  // namespace mvs::platform
