/*
 * Builds a repeating timer out of one-shot loop timers: arm posts one, and its callback runs the
 * action and arms the next while the timer is valid. The count and the invalidated flag are
 * atomics; pending_, tolerance_ and scheduled_ are guarded by mutex_, which callers of
 * resetTimerProperties and arm must already hold. The action runs without the mutex, so it may
 * call methods that lock it.
 */
#include "face_verification/NQFaceWeakTimer.h"

#include <chrono>
#include <cstdio>

namespace mvs {

// repeatCount_ holds the firings left after the next one, so a request for 5 is stored as 4.
NQFaceWeakTimer::NQFaceWeakTimer(double timeInterval, std::weak_ptr<void> target, Selector selector, std::any userInfo,
                                 bool repeats, int32_t repeatCount, platform::MainLoop* dispatchQueue)
    : timeInterval_(timeInterval),
      target_(std::move(target)),
      selector_(std::move(selector)),
      userInfo_(std::move(userInfo)),
      repeats_(repeats),
      repeatCount_(repeatCount - 1),
      queue_(dispatchQueue ? dispatchQueue->link() : nullptr) {}

std::shared_ptr<NQFaceWeakTimer> NQFaceWeakTimer::create() {
  return std::shared_ptr<NQFaceWeakTimer>(new NQFaceWeakTimer(0, {}, {}, {}, false, 0, nullptr));
}

NQFaceWeakTimer::~NQFaceWeakTimer() {
  // Nothing can reach the timer any more, so the pending loop timer goes at once.
  if (timerFlags_.fetch_or(kTimerIsInvalidated) & kTimerIsInvalidated) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_ && pending_) queue_->cancel(pending_);
}

void NQFaceWeakTimer::schedule() {
  if (!queue_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  scheduled_ = true;
  resetTimerProperties();
}

void NQFaceWeakTimer::resetTimerProperties() {
  if (!isValid()) return;
  if (pending_) queue_->cancel(pending_);
  pending_ = 0;
  arm();
}

void NQFaceWeakTimer::arm() {
  auto period = std::chrono::nanoseconds(static_cast<int64_t>(timeInterval_ * 1e9));
  std::weak_ptr<NQFaceWeakTimer> weak = weak_from_this();
  // The callback holds the timer weakly; a strong pointer would keep a released timer running on
  // the loop.
  pending_ = queue_->postAfter(std::chrono::duration_cast<platform::Duration>(period), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->timerFired();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->pending_ = 0;
    // The action may have invalidated the timer, so validity is checked again before another
    // period starts.
    if (self->isValid()) self->arm();
  });
}

void NQFaceWeakTimer::fire() { timerFired(); }

void NQFaceWeakTimer::timerFired() {
  if (!isValid()) return;
  // The action runs before the count goes down: with 5 asked for, it sees 4, 3, 2, 1 and 0, and
  // the firing that sees 0 ends the timer.
  if (auto target = target_.lock(); target && selector_.perform) selector_.perform(target.get(), *this);
  int32_t left = repeatCount_.load();
  if (repeats_ && left > 0) {
    repeatCount_.store(left - 1);
  } else {
    invalidate();
  }
}

void NQFaceWeakTimer::invalidate() {
  if (timerFlags_.fetch_or(kTimerIsInvalidated) & kTimerIsInvalidated) return;
  if (!queue_) return;
  std::weak_ptr<NQFaceWeakTimer> weak = weak_from_this();
  // The loop timer is cancelled from a task on the loop. A callback that runs before that task
  // finds the flag set, performs nothing and does not arm again.
  queue_->post([weak] {
    auto self = weak.lock();
    if (!self) return;  // the destructor has cancelled
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->pending_) self->queue_->cancel(self->pending_);
    self->pending_ = 0;
  });
}

double NQFaceWeakTimer::tolerance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tolerance_;
}

void NQFaceWeakTimer::setTolerance(double tolerance) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tolerance == tolerance_) return;
  tolerance_ = tolerance;
  // Before schedule the value is just stored, so setting it does not start the timer.
  if (scheduled_) resetTimerProperties();
}

std::string NQFaceWeakTimer::description() const {
  auto target = target_.lock();
  char head[64], targetText[32];
  std::snprintf(head, sizeof head, "<NQFaceWeakTimer %p>", static_cast<const void*>(this));
  if (target) {
    std::snprintf(targetText, sizeof targetText, "%p", target.get());
  } else {
    std::snprintf(targetText, sizeof targetText, "(null)");
  }
  std::string user = userInfo_.has_value() ? std::string("<") + userInfo_.type().name() + ">" : "(null)";
  platform::TimerId pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending = pending_;
  }
  char tail[160];
  std::snprintf(tail, sizeof tail, " repeats=%d repeatCount=%d timer=%s", repeats_ ? 1 : 0, repeatCount_.load(),
                pending ? ("#" + std::to_string(pending)).c_str() : "(null)");
  char interval[64];
  std::snprintf(interval, sizeof interval, " time_interval=%f", timeInterval_);
  return std::string(head) + interval + " target=" + targetText + " selector=" +
         (selector_.name.empty() ? "(null)" : selector_.name) + " userInfo=" + user + tail;
}

}  // namespace mvs
