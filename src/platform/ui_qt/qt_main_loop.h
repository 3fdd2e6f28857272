// MainLoop on Qt's event loop: every task and timer runs on the GUI thread, so library work and
// painting share one thread. Make it on the GUI thread with a QCoreApplication running.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/main_loop.h"

namespace mvs::ui::qt {

class QtMainLoop : public platform::MainLoop {
 public:
  QtMainLoop();
  ~QtMainLoop() override;

  bool cancel(platform::TimerId id) override;
  bool isLoopThread() const override { return std::this_thread::get_id() == thread_; }

 protected:
  void queue(platform::Task task) override;
  platform::TimerId queueAfter(platform::Duration delay, platform::Task task) override;

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, uint64_t>;
  void schedulePump();
  void pump();
  bool runPosts();
  void rearm();

  std::thread::id thread_;
  QObject* receiver_;
  QTimer* timer_;
  std::mutex mu_;
  std::deque<platform::Task> posts_;
  std::map<Key, std::pair<platform::TimerId, platform::Task>> timers_;
  std::map<platform::TimerId, Key> keys_;
  uint64_t seq_ = 0;
  platform::TimerId nextId_ = 1;
  bool pumpQueued_ = false;
};

}  // namespace mvs::ui::qt
