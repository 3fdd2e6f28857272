// A named serial queue on a thread of its own (camera frame delivery, encoding). The last
// handle may go anywhere, on the queue's own thread too (a delegate that drops its camera set
// from a frame callback): the worker runs what was queued and then ends by itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mvs::platform {

class DispatchQueue {
 public:
  static std::shared_ptr<DispatchQueue> serial(std::string label);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void async(std::function<void()> task);
  const std::string& label() const;
  bool isCurrent() const;
  // Blocks until every task queued before the call has run (not from the queue itself).
  void waitIdle();
  // The label of the queue running the caller; empty off every queue.
  static std::string currentLabel();

  struct State;

 private:
  explicit DispatchQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mvs::platform
