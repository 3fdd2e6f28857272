// A named queue: serial on a thread of its own (camera frame delivery, encoding), or concurrent
// over a few workers (a capture manager's callbacks). The last handle may go anywhere, on the
// queue's own thread too (a delegate that drops its camera set from a frame callback): the
// workers run what was queued and then end by themselves. Workers are detached, so a task may
// still run while the process exits: what tasks read beyond their own captures (the roots, the
// log, shared detectors and installed systems) lives as long as the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace mvs::platform {

class DispatchQueue {
 public:
  static std::shared_ptr<DispatchQueue> serial(std::string label);
  // A serial queue fed from a thread that must not stall (camera frames to an encoder). Waking
  // a sleeping worker costs the poster tens of microseconds on a virtual machine, so for
  // `stayAwake` after a task the worker looks for work every `poll` and posts wake no one; then
  // it sleeps and the next post wakes it.
  static std::shared_ptr<DispatchQueue> serialPolled(std::string label, std::chrono::microseconds poll,
                                                     std::chrono::milliseconds stayAwake);
  // Tasks start in order and run side by side on up to `workers` threads (at least one).
  static std::shared_ptr<DispatchQueue> concurrent(std::string label, int workers);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void async(std::function<void()> task);
  const std::string& label() const;
  // True on any of the queue's workers.
  bool isCurrent() const;
  // Blocks until every task queued before the call has run (not from the queue itself).
  void waitIdle();
  // The label of the queue running the caller; empty off every queue.
  static std::string currentLabel();
  // Blocks until every queue whose label starts with `labelPrefix` is idle at once, tasks they
  // post to each other included: a stepped test's way to let a pipeline of queues settle. The
  // caller's own queue is left out.
  static void waitIdleAll(const std::string& labelPrefix);

  struct State;

 private:
  explicit DispatchQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::shared_ptr<DispatchQueue> start(std::string label, int workers, std::chrono::microseconds poll,
                                              std::chrono::milliseconds stayAwake);
  std::shared_ptr<State> state_;
};

}  // namespace mvs::platform
