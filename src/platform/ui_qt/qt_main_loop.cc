/*
 * Runs posted and timed tasks on the thread that made the loop. Both kinds wait in queues guarded
 * by mu_; a pump empties the posts, runs the due timers and sets the one QTimer for the next.
 * Tasks run with mu_ released, so they may post, schedule or cancel in turn.
 */
#include "platform/ui_qt/qt_main_loop.h"

#include <QMetaObject>

namespace mvs::ui::qt {

QtMainLoop::QtMainLoop() : thread_(std::this_thread::get_id()), receiver_(new QObject), timer_(new QTimer(receiver_)) {
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer_, &QTimer::timeout, receiver_, [this] { pump(); });
}

// Deleting the receiver drops queued pumps with it: pending work never runs.
QtMainLoop::~QtMainLoop() {
  closeLink();
  delete receiver_;
}

void QtMainLoop::schedulePump() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pumpQueued_) return;
    pumpQueued_ = true;
  }
  // Queued, so the pump runs later on the receiver's thread and not inside this call, even when
  // the caller is on that thread.
  QMetaObject::invokeMethod(receiver_, [this] { pump(); }, Qt::QueuedConnection);
}

void QtMainLoop::queue(platform::Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    posts_.push_back(std::move(task));
  }
  schedulePump();
}

platform::TimerId QtMainLoop::queueAfter(platform::Duration delay, platform::Task task) {
  auto d = std::max(delay, platform::Duration(0));
  // Far delays wait at the clock's end instead of wrapping into the past.
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<platform::Duration>(Clock::time_point::max() - now) - platform::Duration(1);
  auto due = d >= room ? Clock::time_point::max() : now + d;
  platform::TimerId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextId_++;
    // The sequence number keeps timers with the same due time in the order they were queued.
    Key k{due, seq_++};
    timers_.emplace(k, std::make_pair(id, std::move(task)));
    keys_[id] = k;
  }
  // A QTimer must be started from its own thread, so the pump does it in rearm.
  schedulePump();
  return id;
}

// False once pump has taken the task to run. The QTimer stays set: an early wake finds nothing due
// and rearms.
bool QtMainLoop::cancel(platform::TimerId id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return false;
  timers_.erase(it->second);
  keys_.erase(it);
  return true;
}

bool QtMainLoop::runPosts() {
  bool ran = false;
  for (;;) {
    platform::Task t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (posts_.empty()) return ran;
      t = std::move(posts_.front());
      posts_.pop_front();
    }
    t();
    ran = true;
  }
}

void QtMainLoop::pump() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pumpQueued_ = false;
  }
  runPosts();
  // One due timer at a time, each followed by what it posted.
  for (;;) {
    platform::Task t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (timers_.empty() || timers_.begin()->first.first > Clock::now()) break;
      auto it = timers_.begin();
      keys_.erase(it->second.first);
      t = std::move(it->second.second);
      timers_.erase(it);
    }
    t();
    runPosts();
  }
  rearm();
}

void QtMainLoop::rearm() {
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (timers_.empty()) {
      timer_->stop();
      return;
    }
    due = timers_.begin()->first.first;
  }
  // The cast cuts 4.6 ms to 4 and the added one makes 5, so the timer is not set short. A wait
  // beyond a day is cut to a day, after which pump rearms.
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()) + std::chrono::milliseconds(1);
  timer_->start(static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 24 * 3600 * 1000)));
}

}  // namespace mvs::ui::qt
