/*
 * Moves a made-up progress value along with a repeating timer and reports each step to a weakly
 * held delegate. start() and finish() set the mark that tick() reads to pick its step, and share
 * one timer, which reset(), the destructor and tick() itself can stop.
 */
#include "face_verification/NQFaceFakeProgress.h"

#include "face_verification/NQFaceEnvironment.h"

namespace mvs {

NQFaceFakeProgress::~NQFaceFakeProgress() { stopTimer(); }

void NQFaceFakeProgress::start() {
  if (progress_ >= 1.0f) return;
  if (auto d = delegate.lock()) d->fakeProgressStart();
  isFinish_ = false;
  schedule();
}

void NQFaceFakeProgress::finish() {
  isFinish_ = true;
  // tick() stops the timer once it waits at 0.9, so the last run may need a new one.
  schedule();
}

void NQFaceFakeProgress::reset() {
  stopTimer();
  progress_ = 0.0f;
  isFinish_ = false;
}

void NQFaceFakeProgress::schedule() {
  if (timer_) return;
  timer_ = ui::RepeatingTimer::schedule(NQFaceEnvironment::shared().resolvedMainLoop().link(), kTickInterval,
                                        std::weak_ptr<const void>(alive_), [this] { tick(); });
}

void NQFaceFakeProgress::stopTimer() {
  if (!timer_) return;
  timer_->invalidate();
  timer_ = nullptr;
}

void NQFaceFakeProgress::tick() {
  float p = progress_;
  if (isFinish_) {
    // From 0.9 this takes about eight ticks, some 40 ms.
    p = p + 0.0125f;
  } else if (p >= 0.9f) {
    p = 0.9f;
    stopTimer();
  } else if (p >= 0.75f) {
    p = p + 0.00025f;
  } else if (p >= 0.55f) {
    p = p + 0.001f;
  } else {
    p = p + 0.0025f;
  }
  progress_ = p;
  // The delegate may drop this object from its callbacks: nothing of it is touched after them.
  auto d = delegate.lock();
  if (p >= 1.0f) {
    progress_ = 1.0f;
    stopTimer();
    if (d) {
      d->fakeProgressRunning(1.0f);
      d->fakeProgressFinish();
    }
  } else if (d) {
    d->fakeProgressRunning(p);
  }
}

}  // namespace mvs
