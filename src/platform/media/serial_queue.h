// A serial queue on a thread of its own, for work that must leave the capture and main
// threads alone (encoding, file finishing). Tasks run one after another in posting order; the
// destructor runs every task already posted before it joins, so work handed over is never lost.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mvs::platform {

class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  // Runs what is queued, then joins. Must not be called from the queue's own thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task);
  bool isCurrent() const;
  // Blocks until every task posted before the call has run (not from the queue itself).
  void waitIdle();
  const std::string& name() const { return name_; }

 private:
  void run();
  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false, stop_ = false, waiting_ = false;
  std::thread thread_;
};

}  // namespace mvs::platform
